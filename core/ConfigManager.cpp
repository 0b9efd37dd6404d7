#include "core/ConfigManager.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <exception>
#include <system_error>
#include <utility>
#include <vector>

#include <windows.h>
#include <shlobj.h>

#include <nlohmann/json.hpp>

#include "common/JsonNesting.h"
#include "common/Log.h"
#include "common/SystemError.h"
#include "common/TextEncoding.h"
#include "common/win/UniqueHandle.h"
#include "core/ConfigFileWriter.h"
#include "core/ConfigJson.h"

namespace tessun::core {

namespace fs = std::filesystem;
using common::logDebug;
using common::logError;
using common::logInfo;
using common::logWarn;
using common::pathToUtf8;
using nlohmann::json;

namespace {

constexpr wchar_t kBackupPrefix[] = L"config.json.corrupted.";
// The new backup plus this many older ones remain after pruning.
constexpr std::size_t kOlderBackupsKept = 4;
// config.json holds a few hundred bytes. A larger file than this is not one
// the program wrote nor one a user edited, and is treated as corrupt without
// being read further.
constexpr std::size_t kMaxConfigBytes = 1024 * 1024;

// A narrow file name as a path, decoded with the process's ANSI code page as
// the system's narrow file functions do.
fs::path narrowNameToPath(const std::string& name) {
    if (name.empty()) {
        return {};
    }
    const int length = MultiByteToWideChar(CP_ACP, 0, name.data(), static_cast<int>(name.size()), nullptr, 0);
    if (length < 1) {
        return fs::path(name);
    }
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_ACP, 0, name.data(), static_cast<int>(name.size()), wide.data(), length);
    return fs::path(wide);
}

bool hasBackupPrefix(const fs::path& fileName) {
    const std::wstring& name = fileName.native();
    const std::wstring_view prefix(kBackupPrefix);
    return name.size() >= prefix.size() && std::wstring_view(name).substr(0, prefix.size()) == prefix;
}

// One attempt to read the config file.
struct FileRead {
    enum class Result { Read, Missing, Failed };
    Result result = Result::Failed;
    std::string content; // Read: the bytes, up to one past kMaxConfigBytes
    DWORD error = 0;     // Missing, Failed: the system's error code
};

FileRead readConfigBytes(const fs::path& path, const ConfigFileReading& reading) {
    FileRead attempt;
    // Shared for every access, deletion included, so that the driver can
    // replace the file while it is being read.
    const common::UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ,
                                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        attempt.error = GetLastError();
        // Only these mean that there is no file. Every other error (a sharing
        // or lock violation, access denied while the file is being replaced
        // or by its permissions) comes from a file that is there.
        attempt.result = attempt.error == ERROR_FILE_NOT_FOUND || attempt.error == ERROR_PATH_NOT_FOUND
                             ? FileRead::Result::Missing
                             : FileRead::Result::Failed;
        return attempt;
    }
    // One byte past the limit tells a file that is too large.
    std::string content(kMaxConfigBytes + 1, '\0');
    std::size_t filled = 0;
    while (filled < content.size()) {
        char* const into = content.data() + filled;
        const auto size = static_cast<DWORD>(content.size() - filled);
        DWORD read = 0;
        bool ok = false;
        if (reading.read) {
            unsigned long error = 0;
            ok = reading.read(file.get(), into, size, read, error);
            attempt.error = error;
        } else {
            ok = ReadFile(file.get(), into, size, &read, nullptr) != FALSE;
            attempt.error = ok ? 0 : GetLastError();
        }
        if (!ok) {
            return attempt; // a range locked by another program, for one
        }
        if (read == 0) {
            break;
        }
        filled += read;
    }
    content.resize(filled);
    attempt.result = FileRead::Result::Read;
    attempt.content = std::move(content);
    return attempt;
}

} // namespace

// ---------------------------------------------------------------------------
// Paths

fs::path resolveConfigDirectory() {
    wchar_t folder[MAX_PATH] = {};
    const HRESULT hr = SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, folder);
    if (SUCCEEDED(hr)) {
        return fs::path(folder) / L"Tessun";
    }
    std::error_code ec;
    const fs::path current = fs::current_path(ec);
    return ec ? fs::path(L".tessun") : current / L".tessun";
}

// ---------------------------------------------------------------------------
// Corrupt-file backups

std::string backupTimestamp() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    if (localtime_s(&local, &now) != 0) {
        gmtime_s(&local, &now);
    }
    char stamp[32] = {};
    const std::size_t length = std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    return std::string(stamp, length);
}

void backupCorruptConfig(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec) || ec) {
        return;
    }
    fs::path absolute = fs::absolute(path, ec);
    if (ec) {
        absolute = path;
    }
    const fs::path directory = absolute.parent_path();
    const fs::path backup = directory / (std::wstring(kBackupPrefix) + fs::path(backupTimestamp()).native());

    // The system's own text for a failure: a program holding the file open
    // without delete sharing shows as the sharing violation it is.
    if (!MoveFileExW(absolute.c_str(), backup.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        logError("Could not rename corrupt config to ", pathToUtf8(backup), ": ",
                 common::systemErrorText(GetLastError()));
        return;
    }
    logWarn("Backed up corrupt config to: ", pathToUtf8(backup));

    // The new backup always stays, whatever the stamps of the older ones say
    // (a clock once set wrong can give them later names).
    std::vector<fs::path> older;
    for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path name = it->path().filename();
        if (hasBackupPrefix(name) && name != backup.filename()) {
            older.push_back(it->path());
        }
    }
    std::sort(older.begin(), older.end(), [](const fs::path& a, const fs::path& b) { return b < a; });
    for (std::size_t i = kOlderBackupsKept; i < older.size(); ++i) {
        std::error_code removeError;
        fs::remove(older[i], removeError);
        if (removeError) {
            logWarn("Could not prune old backup ", pathToUtf8(older[i]), ": ", removeError.message());
        }
    }
}

// ---------------------------------------------------------------------------
// The store

std::unique_ptr<IConfigManager> createConfigManager() {
    return std::make_unique<ConfigManagerImpl>();
}

ConfigManagerImpl::ConfigManagerImpl() : ConfigManagerImpl(resolveConfigDirectory()) {}

ConfigManagerImpl::ConfigManagerImpl(fs::path configDirectory, ConfigFileReading reading)
    : configDirPath_(std::move(configDirectory)), reading_(std::move(reading)) {
    resetToDefaults();
}

AppConfig& ConfigManagerImpl::config() {
    return appConfig_;
}

const AppConfig& ConfigManagerImpl::config() const {
    return appConfig_;
}

void ConfigManagerImpl::resetToDefaults() {
    appConfig_ = AppConfig{};
    logDebug("Configuration reset to defaults");
}

fs::path ConfigManagerImpl::configDirectory() const {
    return configDirPath_;
}

fs::path ConfigManagerImpl::configFilePath() const {
    return configDirPath_ / L"config.json";
}

fs::path ConfigManagerImpl::trainingDataPath() const {
    // Loading only takes plain names; one set in memory since is held to the
    // same rule before it reaches the file system.
    const std::string& name = appConfig_.training.dataFile;
    if (!isPlainFileName(name)) {
        const std::string fallback = TrainingConfig{}.dataFile;
        logWarn("Training data file \"", name, "\" is not a plain file name; using ", fallback);
        return configDirPath_ / narrowNameToPath(fallback);
    }
    return configDirPath_ / narrowNameToPath(name);
}

bool ConfigManagerImpl::load() {
    return loadFrom(configFilePath());
}

bool ConfigManagerImpl::save() {
    return saveTo(configFilePath());
}

ConfigLoadOutcome ConfigManagerImpl::loadOutcome() const {
    return loadOutcome_;
}

bool ConfigManagerImpl::loadFrom(const fs::path& path) {
    try {
        loadOutcome_ = readFrom(path);
    } catch (const std::exception& e) {
        logError("Could not load config from ", pathToUtf8(path), ": ", e.what());
        loadOutcome_ = ConfigLoadOutcome::Unreadable;
    }
    return true;
}

void ConfigManagerImpl::pauseBeforeRetry() const {
    if (reading_.wait) {
        reading_.wait(reading_.pause);
    } else {
        Sleep(static_cast<DWORD>(reading_.pause.count()));
    }
}

ConfigLoadOutcome ConfigManagerImpl::readFrom(const fs::path& path) {
    // The bytes exactly as stored (no line-end translation; a 0x1A inside the
    // text is kept, so it fails to parse). The file is closed before a backup
    // moves it.
    FileRead attempt = readConfigBytes(path, reading_);
    int missingChecks = 0;
    for (int tries = 1; attempt.result != FileRead::Result::Read && tries < reading_.attempts; ++tries) {
        // A name found empty twice is taken as missing: a replacement leaves
        // it empty only for a moment.
        if (attempt.result == FileRead::Result::Missing && ++missingChecks == 2) {
            break;
        }
        pauseBeforeRetry();
        attempt = readConfigBytes(path, reading_);
    }
    if (attempt.result == FileRead::Result::Missing) {
        logInfo("No config file at ", pathToUtf8(path), "; using defaults");
        return ConfigLoadOutcome::Missing;
    }
    if (attempt.result == FileRead::Result::Failed) {
        logWarn("Could not read config file ", pathToUtf8(path), ": ", common::systemErrorText(attempt.error),
                "; using defaults");
        return ConfigLoadOutcome::Unreadable;
    }
    std::string& content = attempt.content;
    const bool tooLarge = content.size() > kMaxConfigBytes;

    // Some editors end a text file with one 0x1A, an end-of-file mark: the
    // text is what it ends, as a text-mode read would give it.
    if (!content.empty() && content.back() == '\x1a') {
        content.pop_back();
    }

    // A file too large or nested too deeply counts as corrupt before it is parsed.
    const bool refused = tooLarge || common::jsonNestsDeeperThan(content, common::kMaxJsonNesting);
    const json root =
        refused ? json(json::value_t::discarded)
                : json::parse(content, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
    if (root.is_discarded() || !root.is_object()) {
        logWarn("Config file corrupted; backing up and using defaults: ", pathToUtf8(path));
        backupCorruptConfig(path);
        resetToDefaults();
        return ConfigLoadOutcome::Corrupt;
    }

    const std::int64_t onDiskVersion = getInt(root, "version", appConfig_.version);
    if (onDiskVersion != appConfig_.version) {
        logInfo("Config written by version ", onDiskVersion, ", reading on version ", appConfig_.version);
    }

    readAudioSection(root, appConfig_.audio);
    readDetectionSection(root, appConfig_.detection);
    readSteamVRSection(root, appConfig_.steamvr);
    readTrainingSection(root, appConfig_.training);
    appConfig_.shownTrayNotification = getBool(root, "shownTrayNotification", false);

    logInfo("Loaded config from: ", pathToUtf8(path));
    return ConfigLoadOutcome::Loaded;
}

bool ConfigManagerImpl::saveTo(const fs::path& path) {
    try {
        // Strict: text that is not UTF-8 throws here, before any file is touched.
        const std::string text = configToJson(appConfig_).dump(4, ' ', false, json::error_handler_t::strict);
        if (!writeFileAtomically(path, text)) {
            return false;
        }
        logInfo("Saved config to: ", pathToUtf8(path));
        return true;
    } catch (const std::exception& e) {
        logError("Could not save config: ", e.what());
        return false;
    }
}

} // namespace tessun::core
