#pragma once
// Where the station finds its configuration file and its database, as given on the command line.
// Set by the process entry before any service starts; read by the services when they start.

#include <string>

namespace qelt {

// The configuration file path, "./config.json" until set.
std::string& configPathStorage();

// Replaces the configuration file path; a null or empty text is ignored, so the default stays.
void setConfigPath(char const* path);
char const* getConfigPath();

// The station database path, "database" (in the working directory) until set.
std::string& databasePathStorage();

// Replaces the database path; a null or empty text is ignored.
void setDatabasePath(char const* path);
char const* getDatabasePath();

} // namespace qelt
