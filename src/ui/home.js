// Events home and import.
