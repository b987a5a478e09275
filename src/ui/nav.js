// Navigation, steps and job following.
