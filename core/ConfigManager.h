#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/AppConfig.h"

namespace tessun::core {

// How the last load went.
enum class ConfigLoadOutcome {
    NotLoaded,  // nothing loaded yet
    Missing,    // there is no config file: the record kept its values
    Loaded,     // read and checked into the record
    Corrupt,    // not a settings document: moved aside (when it could be) and the defaults used
    Unreadable, // the file is there but could not be read, even after retrying: the record kept its values
};

// How loading reads config.json, and waits for one that is there but cannot
// be read yet: another program holds it open without sharing or has locked
// it, or the driver is replacing it. The file is read up to `attempts` times,
// `pause` apart (about a second in all with the defaults). A file that is not
// there is looked for once more after one pause, since a replacement can
// leave its name empty for a moment.
struct ConfigFileReading {
    int attempts = 10;
    std::chrono::milliseconds pause{100};
    // Waits out one pause; empty: the calling thread sleeps.
    std::function<void(std::chrono::milliseconds)> wait;
    // Reads up to `size` bytes from the open file as ReadFile does: true with
    // the count in `read`, or false with the system's error code in `error`.
    // Empty: ReadFile.
    std::function<bool(void* file, char* buffer, unsigned long size, unsigned long& read,
                       unsigned long& error)>
        read;
};

// The configuration store: owns the live AppConfig and knows where the
// per-user files lie. Loading never fails; see ConfigManager.cpp.
class IConfigManager {
public:
    virtual ~IConfigManager() = default;

    // Reads and validates `path` into the live record. Always returns true:
    // a missing file keeps the record; so does one that cannot be read (with
    // a warning giving the system's reason); a corrupt one (no JSON object,
    // larger than 1 MiB, or nested deeper than common::kMaxJsonNesting) is
    // backed up and the defaults are used; bad values are corrected with a
    // warning. loadOutcome tells which of these happened.
    virtual bool loadFrom(const std::filesystem::path& path) = 0;
    // Writes the live record to `path` atomically; false when nothing was written.
    virtual bool saveTo(const std::filesystem::path& path) = 0;
    virtual bool load() = 0; // loadFrom(configFilePath())
    virtual bool save() = 0; // saveTo(configFilePath())
    // How the last loadFrom went; NotLoaded before the first.
    virtual ConfigLoadOutcome loadOutcome() const = 0;

    virtual AppConfig& config() = 0;
    virtual const AppConfig& config() const = 0;
    virtual void resetToDefaults() = 0;

    virtual std::filesystem::path configDirectory() const = 0;
    virtual std::filesystem::path configFilePath() const = 0;
    // The configuration directory joined with training.dataFile, which must
    // be a plain file name: any other name gives the default
    // "training_data.bin", with a warning.
    virtual std::filesystem::path trainingDataPath() const = 0;
};

class ConfigManagerImpl : public IConfigManager {
public:
    ConfigManagerImpl();
    // A store whose per-user files live in `configDirectory` instead, and
    // that reads config.json as `reading` says.
    explicit ConfigManagerImpl(std::filesystem::path configDirectory, ConfigFileReading reading = {});
    ~ConfigManagerImpl() override = default;

    bool loadFrom(const std::filesystem::path& path) override;
    bool saveTo(const std::filesystem::path& path) override;
    bool load() override;
    bool save() override;
    ConfigLoadOutcome loadOutcome() const override;

    AppConfig& config() override;
    const AppConfig& config() const override;
    void resetToDefaults() override;

    std::filesystem::path configDirectory() const override;
    std::filesystem::path configFilePath() const override;
    std::filesystem::path trainingDataPath() const override;

private:
    ConfigLoadOutcome readFrom(const std::filesystem::path& path);
    void pauseBeforeRetry() const;

    AppConfig appConfig_;
    std::filesystem::path configDirPath_;
    ConfigFileReading reading_;
    ConfigLoadOutcome loadOutcome_ = ConfigLoadOutcome::NotLoaded;
};

std::unique_ptr<IConfigManager> createConfigManager();

// The per-user application-data folder joined with "Tessun", or ".tessun"
// under the current directory when that folder cannot be obtained. Not created.
std::filesystem::path resolveConfigDirectory();

// Moves a corrupt config file aside as "config.json.corrupted.<stamp>" in its
// directory and prunes older backups, keeping the new one and the four newest
// others.
void backupCorruptConfig(const std::filesystem::path& path);
// The local time as "%Y%m%d-%H%M%S".
std::string backupTimestamp();

} // namespace tessun::core
