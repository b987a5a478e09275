// Photos view.
