// The enterprise policy that lets a managed desk's browser reach the service
// from the pages it allows, without asking the clerk each time.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cardreader::cli {

enum class Browser { Chromium, Firefox };

// "chromium" or "firefox", as --browser-policy takes them.
std::optional<Browser> BrowserNamed(std::string_view name);

// The policy file's whole text for the allowed origins, in the shape that
// browser reads from its system policy directory.
std::string BrowserPolicy(Browser browser, const std::vector<std::string>& origins);

struct Options;

// `--browser-policy`: the pages of --allow-origin and serve.conf, as the
// service would take them, printed as that browser's policy; the exit status.
int PrintBrowserPolicy(const Options& options);

}  // namespace cardreader::cli
