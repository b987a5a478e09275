// Hotspot guide.
