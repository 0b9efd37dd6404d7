#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "core/AppConfig.h"

namespace tessun::core {

// The configuration store: owns the live AppConfig and knows where the
// per-user files lie. Loading never fails; see ConfigManager.cpp.
class IConfigManager {
public:
    virtual ~IConfigManager() = default;

    // Reads and validates `path` into the live record. Always returns true:
    // a missing file keeps the record; a corrupt one (no JSON object, larger
    // than 1 MiB, or nested deeper than common::kMaxJsonNesting) is backed up
    // and the defaults are used; bad values are corrected with a warning.
    virtual bool loadFrom(const std::filesystem::path& path) = 0;
    // Writes the live record to `path` atomically; false when nothing was written.
    virtual bool saveTo(const std::filesystem::path& path) = 0;
    virtual bool load() = 0; // loadFrom(configFilePath())
    virtual bool save() = 0; // saveTo(configFilePath())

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
    // A store whose per-user files live in `configDirectory` instead.
    explicit ConfigManagerImpl(std::filesystem::path configDirectory);
    ~ConfigManagerImpl() override = default;

    bool loadFrom(const std::filesystem::path& path) override;
    bool saveTo(const std::filesystem::path& path) override;
    bool load() override;
    bool save() override;

    AppConfig& config() override;
    const AppConfig& config() const override;
    void resetToDefaults() override;

    std::filesystem::path configDirectory() const override;
    std::filesystem::path configFilePath() const override;
    std::filesystem::path trainingDataPath() const override;

private:
    void readFrom(const std::filesystem::path& path);

    AppConfig appConfig_;
    std::filesystem::path configDirPath_;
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
