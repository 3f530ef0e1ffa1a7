#include "qelt/config_manager.h"

#include <system_error>

#include "log/logger.h"
#include "stl/json_file.h"

namespace qelt {

nlohmann::json const ConfigManager::s_emptyObject = nlohmann::json::object();

ConfigManager& ConfigManager::instance()
{
    static ConfigManager manager;
    return manager;
}

ConfigManager::ConfigManager() = default;

stl::ErrorE ConfigManager::init(std::filesystem::path const& path)
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    if (m_initialized) {
        LOG_WARN("[ConfigManager] Already initialized");
        return stl::ErrorE::Ok;
    }
    m_path = path;
    std::string const pathText = m_path.string();
    LOG_INFO("[ConfigManager] Initializing with path: {}", pathText);

    // A lost file with a surviving backup still holds the station's settings: load it rather
    // than replace them by the defaults.
    std::filesystem::path const backup = pathText + ".backup";
    if (std::filesystem::exists(m_path) || std::filesystem::exists(backup)) {
        nlohmann::json loaded;
        // The file actually parsed: the log names it, so a backup in force is seen as such.
        std::filesystem::path loadedFrom;
        stl::ErrorE result = stl::parser::JSON_load(m_path, loaded, loadedFrom);
        if (result == stl::ErrorE::Ok && !loaded.is_object()) {
            // Valid JSON but no sections at all (a file cut down to a number or null): the
            // backup is the better copy when it holds a document.
            LOG_WARN("[ConfigManager] Config in {} is not a JSON object", loadedFrom.string());
            loaded = nlohmann::json();
            result = stl::parser::JSON_load(backup, loaded, loadedFrom);
        }
        if (result == stl::ErrorE::Ok && loaded.is_object()) {
            m_tree = std::move(loaded);
            LOG_INFO("[ConfigManager] Loaded existing config from {}", loadedFrom.string());
            if (migrateConfig()) {
                if (stl::parser::JSON_save(m_path, m_tree) == stl::ErrorE::Ok) {
                    LOG_INFO("[ConfigManager] Migrated legacy config keys → new shape, saved");
                } else {
                    LOG_WARN("[ConfigManager] Migrated config but failed to persist to {}", pathText);
                }
            }
            m_initialized = true;
            return stl::ErrorE::Ok;
        }
        LOG_WARN("[ConfigManager] Failed to load config from {}, regenerating defaults", pathText);
    }

    LOG_DEBUG("[ConfigManager] Generating default config");
    stl::ErrorE const generated = generateDefaults();
    if (generated != stl::ErrorE::Ok) {
        LOG_CRITICAL("[ConfigManager] Failed to generate default config");
        return generated;
    }
    m_tree["version"] = CONFIG_VERSION;

    stl::ErrorE const saved = stl::parser::JSON_save(m_path, m_tree);
    if (saved != stl::ErrorE::Ok) {
        LOG_ERROR("[ConfigManager] Failed to save initial config to {}", pathText);
        return saved;
    }
    m_initialized = true;
    m_dirty.store(false);
    LOG_INFO("[ConfigManager] Initialized successfully");
    return stl::ErrorE::Ok;
}

nlohmann::json& ConfigManager::_tree()
{
    if (!m_tree.is_object()) {
        m_tree = nlohmann::json::object();
    }
    return m_tree;
}

nlohmann::json& ConfigManager::_section(stl::String const& name)
{
    nlohmann::json& tree = _tree();
    std::string const key(name.c_str(), name.length());
    auto it = tree.find(key);
    if (it == tree.end()) {
        it = tree.emplace(key, nlohmann::json::object()).first;
    }
    m_dirty.store(true);
    return *it;
}

nlohmann::json& ConfigManager::_arraySection(stl::String const& name)
{
    nlohmann::json& member = _tree()[std::string(name.c_str(), name.length())];
    if (!member.is_array()) {
        member = nlohmann::json::array();
    }
    m_dirty.store(true);
    return member;
}

nlohmann::json const& ConfigManager::_sectionConst(stl::String const& name) const
{
    if (!m_tree.is_object()) {
        return s_emptyObject;
    }
    auto const it = m_tree.find(std::string(name.c_str(), name.length()));
    return it == m_tree.end() ? s_emptyObject : *it;
}

nlohmann::json& ConfigManager::section(stl::String const& name)
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    return _section(name);
}

nlohmann::json& ConfigManager::arraySection(stl::String const& name)
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    return _arraySection(name);
}

nlohmann::json const& ConfigManager::sectionConst(stl::String const& name) const
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    return _sectionConst(name);
}

nlohmann::json ConfigManager::getSection(stl::String const& name) const
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    return _sectionConst(name);
}

void ConfigManager::setSection(stl::String const& name, nlohmann::json const& value)
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    // Assigned to the existing member, so references to the section itself stay valid.
    _tree()[std::string(name.c_str(), name.length())] = value;
    m_dirty.store(true);
}

void ConfigManager::markDirty()
{
    m_dirty.store(true);
}

stl::ErrorE ConfigManager::_save(bool onlyIfDirty)
{
    if (onlyIfDirty && !m_dirty.load()) {
        return stl::ErrorE::Ok;
    }
    std::string const pathText = m_path.string();
    stl::ErrorE const result = stl::parser::JSON_save(m_path, m_tree);
    if (result == stl::ErrorE::Ok) {
        m_dirty.store(false);
        LOG_DEBUG("[ConfigManager] Config saved to {}", pathText);
    } else {
        LOG_ERROR("[ConfigManager] Failed to save config to {}", pathText);
    }
    return result;
}

stl::ErrorE ConfigManager::save()
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    return _save(false);
}

stl::ErrorE ConfigManager::saveIfDirty()
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    return _save(true);
}

ConfigManager::SectionEdit ConfigManager::edit(stl::String const& name)
{
    std::unique_lock<stl::Mutex> lock(m_lock);
    nlohmann::json& member = _section(name);
    return SectionEdit(*this, std::move(lock), member);
}

ConfigManager::SectionEdit ConfigManager::editArray(stl::String const& name)
{
    std::unique_lock<stl::Mutex> lock(m_lock);
    nlohmann::json& member = _arraySection(name);
    return SectionEdit(*this, std::move(lock), member);
}

ConfigManager::SectionView ConfigManager::view(stl::String const& name) const
{
    std::unique_lock<stl::Mutex> lock(m_lock);
    nlohmann::json const& member = _sectionConst(name);
    return SectionView(const_cast<ConfigManager&>(*this), std::move(lock), member);
}

} // namespace qelt
