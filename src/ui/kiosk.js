// Rider kiosk screen.
