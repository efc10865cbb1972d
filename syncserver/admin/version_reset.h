// The global version reset: rebuilds the change log with one entry per stored row and
// gives every row the version of its entry, so that versions run from 1 without gaps.
#pragma once

#include "web/request.h"

namespace app::admin {

// POST /system/reset_versions. Copies the database file aside first (kept when the
// renumbering fails, removed after success); the renumbering is one transaction, rolled
// back on any failure. Takes no lock of ours: the database's single writer keeps it apart
// from pushes.
web::Response reset_versions(web::Request& request);

}  // namespace app::admin
