// The command line arrives with its own change.
