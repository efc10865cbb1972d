#include "console.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "admin/access.h"
#include "logging/memory_log.h"
#include "storage/changelog.h"
#include "storage/models.h"
#include "sync/values.h"
#include "text.h"
#include "web/application.h"
#include "web/json.h"
#include "web/templates.h"

namespace app::admin {

namespace {

using nlohmann::json;

constexpr const char* TEMPLATE = "dashboard.html";
// A cell shows at most this much of a stored value, so that a page stays small whatever
// the store holds.
constexpr std::size_t CELL_DISPLAY_BYTES = 240;

std::string quoted(const std::string& name) { return "\"" + name + "\""; }

// What every page needs besides its own variables: which page is shown (the template has
// no comparisons) and the tables for the navigation.
json page_context(const std::string& active_tab, const std::string& page) {
  json tables = json::array();
  for (const storage::Model* m : storage::all_models())
    tables.push_back({{"name", m->table}, {"current", m->table == active_tab}});
  return {{"active_tab", active_tab}, {"on_" + page, true}, {"tables", tables}};
}

std::int64_t count_rows(storage::UnitOfWork& uow, const std::string& table) {
  return uow.scalar("SELECT count(*) FROM " + quoted(table)).get<std::int64_t>();
}

const storage::Model* table_by_key(const std::string& key) {
  for (const storage::Model* m : storage::all_models())
    if (m->table == key) return m;
  return nullptr;
}

// A stored value as a table cell.
json cell(const json& value) {
  if (value.is_null()) return {{"value", "NULL"}, {"null", true}};
  std::string text = value.is_string() ? value.get<std::string>() : value.dump();
  if (text.size() <= CELL_DISPLAY_BYTES) return {{"value", text}};
  return {{"value", std::string(text::utf8_prefix(text, CELL_DISPLAY_BYTES)) + "…"}, {"cut", true}};
}

// LIKE pattern that finds rows containing `search`; a "%" or "_" in it stays a wildcard, as
// operators expect of this search box. The pattern is always a bound value.
std::string contains_pattern(const std::string& search) { return "%" + text::ascii_lower(search) + "%"; }

std::string query_string(std::int64_t page, const std::string& search, const std::string& sort,
                         const std::string& dir) {
  return "page=" + std::to_string(page) + "&search=" + text::percent_encode(search) +
         "&sort=" + text::percent_encode(sort) + "&dir=" + dir;
}

struct DataQuery {
  std::int64_t page = 1;
  std::string search, sort, dir = "asc";
};

DataQuery read_data_query(const web::Request& request) {
  DataQuery q;
  // A page beyond 64 bits is shown as the first, as before.
  const WholeNumber page = sync::query_int(request.query_arg("page"));
  q.page = page.exact() ? std::max<std::int64_t>(1, page.value) : 1;
  // Beyond this the offset would not fit 64 bits; such a page is empty anyway.
  q.page = std::min<std::int64_t>(q.page, std::numeric_limits<std::int64_t>::max() / DATA_PAGE_SIZE);
  if (auto arg = request.query_arg("search")) q.search = std::string(text::trim(*arg));
  if (auto arg = request.query_arg("sort")) q.sort = std::string(text::trim(*arg));
  if (auto arg = request.query_arg("dir")) {
    std::string dir = text::ascii_lower(std::string(text::trim(*arg)));
    if (dir == "desc") q.dir = dir;
  }
  return q;
}

// Page links around the current page, at most three on each side.
json page_links(const DataQuery& q, std::int64_t pages) {
  json links = json::array();
  for (std::int64_t n = std::max<std::int64_t>(1, q.page - 3); n <= std::min(pages, q.page + 3); ++n)
    links.push_back(
        {{"num", n}, {"current", n == q.page}, {"query", query_string(n, q.search, q.sort, q.dir)}});
  return links;
}

}  // namespace

web::Response index(web::Request& request) {
  const auto& config = request.app().config;
  storage::UnitOfWork uow;
  json stats = json::object();
  stats["notes"] = count_rows(uow, storage::Note.table);
  stats["folders"] = count_rows(uow, storage::Folder.table);
  stats["tags"] = count_rows(uow, storage::Tag.table);
  stats["resources"] = count_rows(uow, storage::Resource.table);
  stats["change_logs"] = count_rows(uow, storage::ChangeLog.table);
  json max_version = uow.scalar("SELECT max(version) FROM change_logs");
  stats["max_version"] = max_version.is_number_integer() ? max_version.get<std::int64_t>() : 0;
  stats["db_consistent"] = config.contains("DB_CONSISTENT") ? web::truthy(config["DB_CONSISTENT"]) : true;
  std::string error;
  if (config.contains("DB_CONSISTENCY_ERROR")) {
    const auto& e = config["DB_CONSISTENCY_ERROR"];
    error = e.is_string() ? e.get<std::string>() : e.dump();
  }
  stats["db_consistency_error"] = error;
  stats["today_changelog_count"] = storage::_today_changelog_count(uow);
  stats["sync_password_set"] = !_get_access_password(uow).empty();

  json context = page_context("dashboard", "dashboard");
  context["stats"] = stats;
  return web::render_template(request.app(), TEMPLATE, context);
}

web::Response view_password(web::Request& request) {
  storage::UnitOfWork uow;
  json context = page_context("password", "password");
  context["sync_password"] = _get_access_password(uow);
  context["password_set"] = !context["sync_password"].get_ref<const std::string&>().empty();
  context["stats"] = json::object();
  return web::render_template(request.app(), TEMPLATE, context);
}

web::Response view_logs(web::Request& request) {
  return web::render_template(request.app(), TEMPLATE, page_context("logs", "logs"));
}

web::Response view_data(web::Request& request) {
  const DataQuery q = read_data_query(request);
  const std::string key = request.path_param("table_name");
  const storage::Model* model = table_by_key(key);
  if (!model) return web::Response::text(404, "Table not found");

  const std::vector<std::string> columns = model->column_names();
  std::string select_list;
  for (const auto& c : columns) select_list += (select_list.empty() ? "" : ", ") + quoted(c);

  // ?1 is the search pattern, used by every column; paging values follow it.
  std::string where;
  std::vector<storage::Value> params;
  if (!q.search.empty()) {
    for (const auto& c : columns)
      where += (where.empty() ? " WHERE lower(" : " OR lower(") + quoted(c) + ") LIKE ?1";
    params.push_back(contains_pattern(q.search));
  }
  const bool sorted = model->has_column(q.sort);
  const std::string order =
      sorted ? " ORDER BY " + quoted(q.sort) + (q.dir == "desc" ? " DESC" : " ASC") : "";

  storage::UnitOfWork uow;
  const std::string from = " FROM " + quoted(model->table) + where;
  const std::int64_t total = uow.scalar("SELECT count(*)" + from, params).get<std::int64_t>();
  const std::int64_t pages = (total + DATA_PAGE_SIZE - 1) / DATA_PAGE_SIZE;
  const int n = static_cast<int>(params.size());
  std::vector<storage::Value> page_params = params;
  page_params.push_back(DATA_PAGE_SIZE);
  page_params.push_back((q.page - 1) * DATA_PAGE_SIZE);
  auto rows = uow.query("SELECT " + select_list + from + order + " LIMIT ?" + std::to_string(n + 1) +
                            " OFFSET ?" + std::to_string(n + 2),
                        page_params);

  json items = json::array();
  for (const auto& row : rows) {
    json cells = json::array();
    for (const auto& c : columns) cells.push_back(cell(row.at(c)));
    items.push_back({{"cells", cells}});
  }
  json headings = json::array();
  for (const auto& c : columns) {
    const bool current = sorted && c == q.sort;
    const std::string next_dir = current && q.dir == "asc" ? "desc" : "asc";
    headings.push_back({{"name", c},
                        {"sorted", current},
                        {"desc", current && q.dir == "desc"},
                        {"query", query_string(1, q.search, c, next_dir)}});
  }
  json pagination = {{"items", items},
                     {"page", q.page},
                     {"per_page", DATA_PAGE_SIZE},
                     {"total", total},
                     {"pages", pages},
                     {"has_prev", q.page > 1},
                     {"prev_num", q.page > 1 ? json(q.page - 1) : json()},
                     {"has_next", q.page < pages},
                     {"next_num", q.page < pages ? json(q.page + 1) : json()},
                     {"links", page_links(q, pages)},
                     {"beyond_last", q.page > pages && pages > 0},
                     {"first_query", query_string(1, q.search, q.sort, q.dir)},
                     {"last_query", query_string(std::max<std::int64_t>(pages, 1), q.search, q.sort, q.dir)}};
  if (q.page > 1) pagination["prev_query"] = query_string(q.page - 1, q.search, q.sort, q.dir);
  if (q.page < pages) pagination["next_query"] = query_string(q.page + 1, q.search, q.sort, q.dir);

  json context = page_context(key, "data");
  context["table_name"] = key;
  context["columns"] = columns;
  context["headings"] = headings;
  context["pagination"] = pagination;
  context["search_query"] = q.search;
  context["sort_by"] = q.sort;
  context["sort_dir"] = q.dir;
  // Sections of the template: an empty text would still count as set there.
  context["searching"] = !q.search.empty();
  context["sorting"] = sorted;
  context["clear_query"] = query_string(1, "", q.sort, q.dir);
  return web::render_template(request.app(), TEMPLATE, context);
}

web::Response get_logs_data(web::Request& request) {
  // A last_id beyond 64 bits lies above every id: nothing newer.
  const std::int64_t last_id = sync::query_int(request.query_arg("last_id")).value;
  nlohmann::json logs = nlohmann::json::array();
  if (logging::memory_handler) {
    for (const auto& entry : logging::memory_handler->get_logs_since(last_id))
      logs.push_back({{"id", entry.id}, {"msg", entry.msg}});
  }
  return web::Response::json(200, {{"status", "success"}, {"logs", logs}});
}

}  // namespace app::admin
