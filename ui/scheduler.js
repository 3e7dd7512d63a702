// Scheduler view and the station-ID chip.
