// The server library's public face: the command line, the application factory and the
// clean shutdown.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "web/application.h"
#include "whole_number.h"

namespace app {

// Builds the web application and runs every start-up job on the calling thread (recovery,
// table creation, schema upgrade, upload sweep, consistency checks and backups).
// Lets every exception through.
std::unique_ptr<web::Application> create_app();

// Releases the database binding, checkpoints the default database file and flushes the
// check log. Accepts no application; never fails.
void shutdown_db_resources(web::Application* app = nullptr);

// The command line ("-p"/"--port", "-H"/"--host", "--no-gui"), arguments without the
// program name (none: the process's own). Returns the exit status: 0 after serving ended
// or help, 2 for a refused command line. Errors of start-up and serving are thrown.
int main(const std::optional<std::vector<std::string>>& argv = std::nullopt);

// The port of the command line or the environment as both modes hand it on: throws
// std::system_error (EINVAL, "cannot bind host:port") for one beyond the range of int.
int port_to_bind(const std::string& host, const WholeNumber& port);

}  // namespace app

// Entry point the launcher looks up by name: argv without the program name. Reports an
// escaping error on stderr and returns 1.
extern "C" int quillmere_app_main(int argc, const char* const* argv);
