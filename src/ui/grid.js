// The photo grid: only rows near the view exist.
