#include "qelt/config_paths.h"

namespace qelt {

std::string& configPathStorage()
{
    static std::string path = "./config.json";
    return path;
}

void setConfigPath(char const* path)
{
    if (path == nullptr || path[0] == '\0') {
        return;
    }
    configPathStorage() = path;
}

char const* getConfigPath()
{
    return configPathStorage().c_str();
}

std::string& databasePathStorage()
{
    static std::string path = "database";
    return path;
}

void setDatabasePath(char const* path)
{
    if (path == nullptr || path[0] == '\0') {
        return;
    }
    databasePathStorage() = path;
}

char const* getDatabasePath()
{
    return databasePathStorage().c_str();
}

} // namespace qelt
