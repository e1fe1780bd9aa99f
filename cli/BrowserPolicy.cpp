// Chromium takes origins, Firefox host names: each gets the narrowest form it reads.
#include "cli/BrowserPolicy.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "cli/Diagnostics.h"
#include "cli/Messages.h"
#include "cli/Options.h"
#include "cli/Outcome.h"
#include "cli/ServeConfig.h"
#include "reading/ErrorText.h"
#include "reading/FileDescriptor.h"

namespace cardreader::cli {

std::optional<Browser> BrowserNamed(std::string_view name) {
    if (name == "chromium") return Browser::Chromium;
    if (name == "firefox") return Browser::Firefox;
    return std::nullopt;
}

namespace {

// The host of an origin already checked as one: "https://desk.example:8443" → "desk.example".
std::string HostOf(const std::string& origin) {
    std::string host = origin.substr(origin.find("://") + 3);
    if (host.front() == '[') return host.substr(0, host.find(']') + 1);
    return host.substr(0, host.find(':'));
}

}  // namespace

std::string BrowserPolicy(Browser browser, const std::vector<std::string>& origins) {
    nlohmann::ordered_json policy;
    if (browser == Browser::Chromium) {
        // The loopback-only list, not LocalNetworkAccessAllowedForUrls: these
        // pages need this machine, never the rest of the network.
        policy["LoopbackNetworkAllowedForUrls"] = origins;
    } else {
        // Firefox exempts requesting sites by name: scheme and port are not part of it.
        std::vector<std::string> hosts;
        for (const std::string& origin : origins) {
            std::string host = HostOf(origin);
            if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) hosts.push_back(std::move(host));
        }
        policy["policies"]["LocalNetworkAccess"]["SkipDomains"] = hosts;
    }
    return policy.dump(2) + "\n";
}

int PrintBrowserPolicy(const Options& options) {
    std::vector<std::string> origins = options.allowedOrigins;
    try {
        for (std::string& origin : ReadServeConfig(ServeConfigFiles()))
            if (std::find(origins.begin(), origins.end(), origin) == origins.end()) origins.push_back(std::move(origin));
    } catch (const ServeConfigError& error) {
        PrintDiagnostic(ReportedText(error.what()));
        return ExitCode(ExitStatus::StartupFailed);
    }
    // A policy with an empty list would install quietly and change nothing.
    if (origins.empty()) {
        PrintDiagnostic(ReportedText(messages::NoPageForPolicy));
        return ExitCode(ExitStatus::StartupFailed);
    }
    const std::string text = BrowserPolicy(options.browser, origins);
    if (WriteAll(STDOUT_FILENO, text.data(), text.size())) return 0;
    PrintDiagnostic(messages::OutputFailed(std::strerror(errno)));
    return ExitCode(ExitStatus::OutputFailed);
}

}  // namespace cardreader::cli
