#pragma once
// The station's configuration document ("./config.json") and its one owner.
//
// Every subsystem keeps its settings in one top-level section. A change that reads, modifies and
// saves a section holds the configuration lock for the whole change through an edit accessor:
//
//     {
//         auto device = qelt::ConfigManager::instance().edit("device");
//         (*device)["name"] = newName;
//         device.save();
//     } // lock released here
//
// While an accessor lives, its thread must not call any other operation of the manager (the lock
// is not recursive). Readers that only need a value take a copy with getSection().
//
// The plain `section`, `arraySection` and `sectionConst` references are used after the lock is
// released; they are safe only where no other thread touches the same section at that time.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "qelt/config_paths.h"
#include "stl/error.h"
#include "stl/mutex.h"
#include "stl/string.h"

namespace qelt {

class ConfigManager {
public:
    static constexpr char const* CONFIG_VERSION = "1.0";
    // What sectionConst gives for a missing section.
    static nlohmann::json const s_emptyObject;

    // Holds the configuration lock for its lifetime and gives the section it was made for.
    // Made only by edit(), editArray() and view().
    template <typename Json>
    class SectionAccess {
    public:
        SectionAccess(SectionAccess const&) = delete;
        SectionAccess& operator=(SectionAccess const&) = delete;
        SectionAccess(SectionAccess&&) = delete;
        SectionAccess& operator=(SectionAccess&&) = delete;
        ~SectionAccess() = default;

        Json& operator*() const { return m_section; }
        Json* operator->() const { return &m_section; }
        Json& get() const { return m_section; }

        // As ConfigManager::save() and saveIfDirty(), inside the lock this accessor holds.
        stl::ErrorE save() const { return m_manager._save(false); }
        stl::ErrorE saveIfDirty() const { return m_manager._save(true); }

    private:
        friend class ConfigManager;
        SectionAccess(ConfigManager& manager, std::unique_lock<stl::Mutex>&& lock, Json& section)
            : m_manager(manager), m_lock(std::move(lock)), m_section(section)
        {
        }

        ConfigManager& m_manager;
        std::unique_lock<stl::Mutex> m_lock;
        Json& m_section;
    };
    using SectionEdit = SectionAccess<nlohmann::json>;
    using SectionView = SectionAccess<nlohmann::json const>;

    // Created on first use, destroyed after main returns.
    static ConfigManager& instance();

    ConfigManager(ConfigManager const&) = delete;
    ConfigManager& operator=(ConfigManager const&) = delete;

    // Loads (falling back to ".backup"), migrates and, when nothing loads, generates and writes
    // the default document. A second call changes nothing and returns Ok.
    stl::ErrorE init(std::filesystem::path const& path);
    // Whether init has put the document in memory.
    bool initialized() const { return m_initialized.load(); }

    // The member `name`, created as an empty object when missing; marks the document dirty.
    nlohmann::json& section(stl::String const& name);
    // The member `name`, replaced by an empty array when missing or not an array; marks dirty.
    nlohmann::json& arraySection(stl::String const& name);
    // The member `name`, or s_emptyObject when missing; changes nothing.
    nlohmann::json const& sectionConst(stl::String const& name) const;
    // A copy of the member `name`, or an empty object when missing.
    nlohmann::json getSection(stl::String const& name) const;
    // Replaces (or creates) the member with a copy of `value`; marks dirty.
    void setSection(stl::String const& name, nlohmann::json const& value);
    void markDirty();

    // Writes the document unconditionally; `dirty` is cleared only on success.
    stl::ErrorE save();
    // Writes only when dirty; Ok without writing otherwise.
    stl::ErrorE saveIfDirty();

    // The lock-holding forms of section(), arraySection() and sectionConst().
    SectionEdit edit(stl::String const& name);
    SectionEdit editArray(stl::String const& name);
    SectionView view(stl::String const& name) const;

    // Replaces the tree by "version" "1.0" and the ten default sections; always Ok. Caller holds
    // the lock.
    stl::ErrorE generateDefaults();
    // Sets the member `name` to its default content; a name without defaults changes nothing.
    // Caller holds the lock.
    void generateDefaultSection(stl::String const& name);
    // Brings older layouts up to date; true when anything changed. Caller holds the lock.
    bool migrateConfig();

private:
    ConfigManager();
    ~ConfigManager() = default;

    // The tree as an object (a null tree, before init, becomes an empty one). Caller holds the lock.
    nlohmann::json& _tree();
    nlohmann::json& _section(stl::String const& name);
    nlohmann::json& _arraySection(stl::String const& name);
    nlohmann::json const& _sectionConst(stl::String const& name) const;
    // The common body of save and saveIfDirty; caller holds the lock.
    stl::ErrorE _save(bool onlyIfDirty);

    std::filesystem::path m_path;
    nlohmann::json m_tree;
    mutable stl::Mutex m_lock{"ConfigManager"};
    std::atomic<bool> m_initialized{false}; // set once the document is in memory
    std::atomic<bool> m_dirty{false};
};

namespace config {

// The default content of one section; null for a name without defaults.
nlohmann::json defaultSection(stl::String const& name);
// The whole default document: "version" and the ten sections with defaults.
nlohmann::json defaultDocument();
// Names of the sections with defaults, in the order they are generated.
extern char const* const DEFAULT_SECTIONS[10];

// Stored numbers of the charging-point enumerations index these tables.
extern char const* const CHARGING_MODE_NAMES[4];
extern char const* const OUTLET_TYPE_NAMES[5];

// The migration of older layouts on a whole document; true when it changed anything.
bool migrateDocument(nlohmann::json& document);

// Moves the members of the object under `source` into the object under `target` (overwriting,
// a non-object target is replaced) and removes `source`. False when `object` is not an object or
// `source` does not hold one.
bool absorbObject(nlohmann::json& object, char const* source, char const* target);
// Moves every key that begins with `prefix` and is longer than it into the object under
// `target`, without the prefix (overwriting). False when there is none.
bool flattenIntoNested(nlohmann::json& object, char const* prefix, char const* target);

} // namespace config
} // namespace qelt
