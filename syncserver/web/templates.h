// Page rendering with mustache templates from the application's template folder.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "application.h"

namespace app::web {

// Renders template_folder/name with the JSON context; an HTML 200 response.
// Throws when the template cannot be read.
Response render_template(const Application& app, const std::string& name, const nlohmann::json& context);

}  // namespace app::web
