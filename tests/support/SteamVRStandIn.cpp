#include "tests/support/SteamVRStandIn.h"

#include <windows.h>
#include <shlobj.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <sstream>
#include <system_error>

#include "tests/support/ChildProcess.h"

namespace tessun::test {

namespace {

using sim::vrclient::kCallLogFile;
using sim::vrclient::kEventsFile;
using sim::vrclient::kRegistrationsFile;
using sim::vrclient::kSettingsFile;

std::string readIfThere(const fs::path& path) {
    std::error_code error;
    if (!fs::exists(path, error)) {
        return {};
    }
    return readBytes(path);
}

nlohmann::json registrations(const fs::path& runtime) {
    const auto document = nlohmann::json::parse(readIfThere(runtime / kRegistrationsFile), nullptr, false);
    return document.is_object() ? document : nlohmann::json::object();
}

bool listedIn(const nlohmann::json& document, const char* member, const std::string& key) {
    if (!document.contains(member) || !document[member].is_array()) {
        return false;
    }
    const auto& array = document[member];
    return std::find(array.begin(), array.end(), key) != array.end();
}

} // namespace

ScopedLocalAppData::ScopedLocalAppData(const std::optional<std::wstring>& value) {
    wchar_t buffer[32768];
    const DWORD length = GetEnvironmentVariableW(L"LOCALAPPDATA", buffer, 32768);
    if (length > 0 && length < 32768) {
        previous_ = std::wstring(buffer, length);
    }
    SetEnvironmentVariableW(L"LOCALAPPDATA", value ? value->c_str() : nullptr);
}

ScopedLocalAppData::~ScopedLocalAppData() {
    SetEnvironmentVariableW(L"LOCALAPPDATA", previous_ ? previous_->c_str() : nullptr);
}

NoSteamVR::NoSteamVR() : env_(folder_.path().wstring()) {}

fs::path standInLibrary() {
    return programFolder() / L"standin" / L"vrclient_x64.dll";
}

fs::path libraryWithoutFactory() {
    return programFolder() / L"standin" / L"nofactory" / L"vrclient_x64.dll";
}

fs::path usersLocalAppData() {
    wchar_t path[MAX_PATH] = {};
    if (FAILED(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, 0, path))) {
        ADD_FAILURE() << "the user's local application data folder is unknown";
        return {};
    }
    return path;
}

fs::path defaultSteamVRFolder() {
    return L"C:\\Program Files (x86)\\Steam\\steamapps\\common\\SteamVR";
}

std::string openVRPathsText(const fs::path& runtime) {
    const auto quoted = [](const fs::path& path) { return nlohmann::json(path.u8string()).dump(); };
    const fs::path steamConfig = runtime.parent_path().parent_path().parent_path() / L"config";
    return "{\r\n"
           "\t\"config\" : \r\n\t[\r\n\t\t" +
           quoted(steamConfig) +
           "\r\n\t],\r\n"
           "\t\"external_drivers\" : null,\r\n"
           "\t\"jsonid\" : \"vrpathreg\",\r\n"
           "\t\"log\" : \r\n\t[\r\n\t\t" +
           quoted(steamConfig.parent_path() / L"logs") +
           "\r\n\t],\r\n"
           "\t\"runtime\" : \r\n\t[\r\n\t\t" +
           quoted(runtime) +
           "\r\n\t],\r\n"
           "\t\"version\" : 1\r\n"
           "}";
}

SteamVRStandIn::SteamVRStandIn(const StandInSettings& settings, Where where) {
    if (where.localAppData.empty() || where.runtime.empty()) {
        temp_.emplace("tessun-steamvr");
    }
    localAppData_ = where.localAppData.empty() ? temp_->path() / L"Local" : where.localAppData;
    runtime_ = where.runtime.empty()
                   ? temp_->path() / L"Steam (x86) Bibliothèque 測試" / L"steamapps" / L"common" / L"SteamVR"
                   : where.runtime;
    if (where.localAppData.empty()) {
        env_.emplace(localAppData_.wstring());
    }
    std::error_code error;
    fs::remove_all(runtime_, error);
    fs::create_directories(binDir());
    fs::copy_file(standInLibrary(), library(), fs::copy_options::overwrite_existing);
    fs::create_directories(pathsFile().parent_path());
    writeBytes(pathsFile(), openVRPathsText(runtime_));
    madePathsFile_ = true;
    writeSettings(settings);
}

SteamVRStandIn::~SteamVRStandIn() {
    std::error_code error;
    if (madePathsFile_) {
        fs::remove(pathsFile(), error);
    }
    env_.reset();
    if (!temp_) {
        fs::remove_all(runtime_, error);
    }
}

void SteamVRStandIn::writeSettings(const StandInSettings& settings) {
    settings_ = settings;
    writeSettingsText(sim::vrclient::settingsToJson(settings));
}

void SteamVRStandIn::adjust(const std::function<void(StandInSettings&)>& change) {
    StandInSettings settings = settings_;
    change(settings);
    writeSettings(settings);
}

void SteamVRStandIn::writeSettingsText(const std::string& text) {
    // Written aside and renamed into place, so that the stand-in never reads half a file.
    const fs::path target = runtime_ / kSettingsFile;
    const fs::path aside = runtime_ / L"tessun-standin.json.new";
    writeBytes(aside, text);
    if (!MoveFileExW(aside.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        ADD_FAILURE() << "cannot put the stand-in's settings in place: error " << GetLastError();
    }
}

void SteamVRStandIn::queueEvent(std::uint32_t type) const {
    const fs::path queue = runtime_ / kEventsFile;
    const std::string existing = readIfThere(queue);
    writeBytes(queue, existing + std::to_string(type) + "\n");
}

std::vector<StandInCall> SteamVRStandIn::calls() const {
    std::vector<StandInCall> all;
    std::istringstream lines(readIfThere(runtime_ / kCallLogFile));
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const std::size_t tab = line.find('\t');
        if (tab == std::string::npos) {
            continue;
        }
        all.push_back(StandInCall{std::stoul(line.substr(0, tab)), line.substr(tab + 1)});
    }
    return all;
}

std::vector<std::string> SteamVRStandIn::callTexts(bool everyProcess) const {
    std::vector<std::string> texts;
    const unsigned long self = GetCurrentProcessId();
    const std::vector<StandInCall> all = calls();
    for (std::size_t i = std::min(cleared_, all.size()); i < all.size(); ++i) {
        if (everyProcess || all[i].processId == self) {
            texts.push_back(all[i].text);
        }
    }
    return texts;
}

std::vector<std::string> SteamVRStandIn::callsOf(const std::string& method) const {
    std::vector<std::string> matching;
    for (const auto& text : callTexts()) {
        if (text.substr(0, text.find('(')) == method) {
            matching.push_back(text);
        }
    }
    return matching;
}

void SteamVRStandIn::clearCalls() {
    cleared_ = calls().size();
}

bool SteamVRStandIn::isApplicationListed(const std::string& appKey) const {
    return listedIn(registrations(runtime_), "installed", appKey);
}

bool SteamVRStandIn::isAutoLaunchEnabled(const std::string& appKey) const {
    return listedIn(registrations(runtime_), "autoLaunch", appKey);
}

void SteamVRStandIn::seedInstalled(const std::vector<std::string>& appKeys, bool autoLaunch) {
    nlohmann::json document = registrations(runtime_);
    for (const auto& key : appKeys) {
        document["installed"].push_back(key);
        if (autoLaunch) {
            document["autoLaunch"].push_back(key);
        }
    }
    writeBytes(runtime_ / kRegistrationsFile, document.dump(2));
}

} // namespace tessun::test
