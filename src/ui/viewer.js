// Photo viewer.
