// Review and clean-up views.
