// The file bodies of resources: streamed uploads checked against their SHA-256, and
// downloads with the digest in a header.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "web/application.h"
#include "web/files.h"
#include "web/request.h"

namespace app::sync {

// Needs the push lock. Streams the "file" part into "<target>.<random hex>.uploading" beside
// the target (never holding the body in memory or a database transaction open while it
// arrives), checks the optional "sha256" field, moves the file into place atomically, then
// marks the row ready with a new version in a short write transaction of its own. Every
// failure after the temporary file was made removes it. What stands in the file's way (a
// file where one of its folders must be, a folder where it goes: a moved resource's old
// file) is removed, under the write lock, when no resource row holds it; else 409.
web::Response upload_resource(web::Request& request);  // POST /api/sync/resource/upload/<resource_id>
// Streams the stored file of a live, ready resource as an attachment with its SHA-256 in
// "X-Content-SHA256"; writes nothing.
web::Response download_resource(web::Request& request);  // GET /api/sync/resource/download/<resource_id>

// The start-up sweep: deletes every file whose name ends ".uploading" below the upload
// folder (the application's UPLOAD_FOLDER, else Config's), at any depth, without following
// links to folders; a failed deletion is logged and skipped. No resource is ever stored
// under such a name (a push makes those paths distinct).
void cleanup_stale_uploads(web::Application& app);

// The ending of the temporary file an upload is written to; a file left with it is an
// unfinished upload, which the start-up sweep removes.
inline constexpr std::string_view UPLOADING_SUFFIX = ".uploading";

// The file operations uploads are written with: the operating system's unless a test puts
// others here (nullptr puts the operating system's back). Not while uploads run.
void set_upload_file_system(web::FileSystem* files);

// An upload is hashed and written in blocks of this size: its memory while the body arrives.
inline constexpr std::size_t UPLOAD_BLOCK_BYTES = 256 * 1024;

// Most bytes of the "sha256" form field that an upload keeps; a longer value cannot match.
inline constexpr std::size_t MAX_SHA256_FIELD_BYTES = 1024;

}  // namespace app::sync
