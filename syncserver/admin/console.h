// The web console: its pages and the log feed that its live log view polls. Every page is
// the one template "dashboard.html", showing the page that `active_tab` names. The handlers
// only read.
#pragma once

#include "web/request.h"

namespace app::admin {

// Rows per page of the table browser.
inline constexpr int DATA_PAGE_SIZE = 15;

// GET /: row counts, highest version, the start-up check's verdict, today's changes and
// whether an access password is set.
web::Response index(web::Request& request);
// GET /password: the access password as stored ("" when none).
web::Response view_password(web::Request& request);
// GET /logs: the live log view (its lines come from get_logs_data).
web::Response view_logs(web::Request& request);
// GET /data/<table_name>?page=&search=&sort=&dir=: one page of a stored table; 404 "Table
// not found" for a key that is not one of the seven table names. Client values reach the
// database only as bound values; the sort column is taken from the table's own column list.
web::Response view_data(web::Request& request);

// GET /api/sync/system/logs/data?last_id=N: buffered log lines above N, oldest first.
web::Response get_logs_data(web::Request& request);

}  // namespace app::admin
