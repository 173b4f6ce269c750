#include "window/config.hpp"

#include <nlohmann/json.hpp>

extern std::span<const pz::shell::Asset> pz_ui_assets();
extern std::span<const pz::shell::Asset> pz_app_config_files();
extern const unsigned char pz_app_icon_rgba[32 * 32 * 4];

namespace pz::app {

namespace {

std::expected<nlohmann::json, std::string> config_file(std::string_view path) {
  const shell::Asset* file = shell::find_asset(pz_app_config_files(), path);
  if (!file) return std::unexpected("missing configuration file " + std::string(path));
  auto text = shell::decompress_asset(*file);
  if (!text) return std::unexpected("damaged configuration file " + std::string(path));
  auto value = nlohmann::json::parse(*text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::unexpected("configuration file " + std::string(path) + " is not a JSON object");
  return value;
}

std::expected<shell::WindowSpec, std::string> window_spec(const nlohmann::json& w) {
  shell::WindowSpec layout;
  try {
    layout.label = w.at("label").get<std::string>();
    layout.page = "/" + w.at("url").get<std::string>();
    layout.title = w.at("title").get<std::string>();
    layout.width = w.at("width").get<int>();
    layout.height = w.at("height").get<int>();
    layout.min_width = w.value("minWidth", 0);
    layout.min_height = w.value("minHeight", 0);
    layout.resizable = w.value("resizable", true);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string("window configuration: ") + e.what());
  }
  return layout;
}

std::expected<void, std::string> add_capability(shell::Grant& grant, const nlohmann::json& cap) {
  try {
    for (const auto& label : cap.at("windows"))
      for (const auto& [module, operations] : cap.at("permissions").items())
        for (const auto& op : operations) grant.allow(label.get<std::string>(), module, op.get<std::string>());
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string("capability configuration: ") + e.what());
  }
  return {};
}

}  // namespace

std::expected<shell::Config, std::string> build_app_config() {
  auto app = config_file("/app.json");
  if (!app) return std::unexpected(app.error());
  shell::Config config;
  config.app_id = PZ_BUNDLE_ID;
  config.name = app->value("productName", "");
  config.version = app->value("version", "");
  config.page_interface = app->contains("app") && (*app)["app"].value("withGlobalShell", false);
  if (!app->contains("windows") || !(*app)["windows"].is_array())
    return std::unexpected(std::string("configuration without windows"));
  for (const auto& w : (*app)["windows"]) {
    auto layout = window_spec(w);
    if (!layout) return std::unexpected(layout.error());
    config.windows.push_back(std::move(*layout));
  }
  const auto& csp = (*app)["security"]["csp"];
  if (!csp.is_array()) return std::unexpected(std::string("configuration without a content-security policy"));
  for (const auto& directive : csp) {
    if (!directive.is_string()) return std::unexpected(std::string("bad content-security policy directive"));
    if (!config.content_security_policy.empty()) config.content_security_policy += "; ";
    config.content_security_policy += directive.get<std::string>();
  }
  for (const shell::Asset& file : pz_app_config_files()) {
    if (!file.path.starts_with("/capabilities/")) continue;
    auto cap = config_file(file.path);
    if (!cap) return std::unexpected(cap.error());
    if (auto added = add_capability(config.grant, *cap); !added) return std::unexpected(added.error());
  }
  config.assets = pz_ui_assets();
  config.icon = {32, 32, {pz_app_icon_rgba, sizeof pz_app_icon_rgba}};
  return config;
}

}  // namespace pz::app
