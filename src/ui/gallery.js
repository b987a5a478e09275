// Gallery view and people.
