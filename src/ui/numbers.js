// Numbers view.
