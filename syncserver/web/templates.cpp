/*
 * Renders a Mustache template file from the application's template folder with a JSON context and
 * returns the page as an HTML 200 response. to_data turns the JSON tree into the Mustache
 * library's data recursively; render_template reads the file whole, parses it, then renders. A
 * missing file and a parse or render error each throw std::runtime_error.
 */
#include "templates.h"

#include <fstream>
#include <kainjow/mustache.hpp>
#include <sstream>
#include <stdexcept>

namespace app::web {

namespace {

using kainjow::mustache::data;

// Mustache knows only text, lists, objects and truth: numbers become their text, null an
// empty (false) value that renders as nothing and skips sections.
data to_data(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      data out{data::type::object};
      for (const auto& [key, member] : value.items()) out.set(key, to_data(member));
      return out;
    }
    case nlohmann::json::value_t::array: {
      data out{data::type::list};
      // Arrays become lists in their order, so a section over them repeats once per element.
      for (const auto& element : value) out.push_back(to_data(element));
      return out;
    }
    case nlohmann::json::value_t::string:
      return data{value.get<std::string>()};
    case nlohmann::json::value_t::boolean:
      return data{value.get<bool>()};
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // dump() gives the JSON spelling, so 3 renders as "3" and 1.5 as "1.5".
      return data{value.dump()};
    default:
      return data{false};
  }
}

}  // namespace

Response render_template(const Application& app, const std::string& name, const nlohmann::json& context) {
  const auto path = app.template_folder() / name;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("template not found: " + path.string());
  std::stringstream text;
  text << in.rdbuf();

  kainjow::mustache::mustache tmpl{text.str()};
  if (!tmpl.is_valid()) throw std::runtime_error("template " + name + ": " + tmpl.error_message());
  std::string page = tmpl.render(to_data(context));
  // Checked again because rendering itself can leave the template invalid.
  if (!tmpl.is_valid()) throw std::runtime_error("template " + name + ": " + tmpl.error_message());
  return Response::html(200, std::move(page));
}

}  // namespace app::web
