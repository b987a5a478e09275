// Export, settings, support and updates.
