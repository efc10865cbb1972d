#include "console.h"

#include <algorithm>
#include <cstdint>

#include "admin/access.h"
#include "logging/memory_log.h"
#include "storage/changelog.h"
#include "storage/models.h"
#include "sync/values.h"
#include "text.h"
#include "web/application.h"
#include "web/json.h"
#include "web/templates.h"
#include "whole_number.h"

namespace app::admin {

namespace {

using nlohmann::json;

constexpr const char* TEMPLATE = "dashboard.html";
// A stored value longer than this is folded in its cell (the page still holds all of it).
constexpr std::size_t CELL_FOLD_BYTES = 240;

// What every page needs besides its own variables: which page is shown (the template has
// no comparisons) and the tables for the navigation.
json page_context(const std::string& active_tab, const std::string& page) {
  json tables = json::array();
  for (const storage::Model* m : storage::all_models())
    tables.push_back({{"name", m->table}, {"current", m->table == active_tab}});
  return {{"active_tab", active_tab}, {"on_" + page, true}, {"tables", tables}};
}

std::int64_t count_rows(storage::UnitOfWork& uow, const std::string& table) {
  return uow.scalar("SELECT count(*) FROM " + storage::quote_identifier(table)).get<std::int64_t>();
}

const storage::Model* table_by_key(const std::string& key) {
  for (const storage::Model* m : storage::all_models())
    if (m->table == key) return m;
  return nullptr;
}

// A stored value as a table cell, whole.
json cell(const json& value) {
  if (value.is_null()) return {{"value", "NULL"}, {"null", true}};
  std::string text = value.is_string() ? value.get<std::string>() : value.dump();
  const bool fold = text.size() > CELL_FOLD_BYTES;
  return {{"value", std::move(text)}, {"fold", fold}};
}

// A query text without the white space around it by the server's Unicode rule, so that an
// input method's ideographic space goes too; the bytes in between reach the database as sent.
std::string trimmed(std::string_view s) {
  const std::u32string chars = text::decode_utf8_lenient(s);
  const std::u32string_view kept = text::trim(std::u32string_view(chars));
  const std::size_t first = kept.data() - chars.data(), last = first + kept.size();
  // The lenient reader takes one character per step of next_code_point.
  std::size_t begin = s.size(), end = s.size();
  for (std::size_t i = 0, k = 0; i < s.size(); i += text::next_code_point(s, i).length, ++k) {
    if (k == first) begin = i;
    if (k == last) {
      end = i;
      break;
    }
  }
  return std::string(s.substr(begin, end - begin));
}

// LIKE pattern that finds rows containing `search`; a "%" or "_" in it stays a wildcard, as
// operators expect of this search box. The pattern is always a bound value.
std::string contains_pattern(const std::string& search) { return "%" + text::ascii_lower(search) + "%"; }

std::string query_string(const std::string& page, const std::string& search, const std::string& sort,
                         const std::string& dir) {
  return "page=" + page + "&search=" + text::percent_encode(search) + "&sort=" + text::percent_encode(sort) +
         "&dir=" + dir;
}

// The decimal text of n - 1 for the decimal text of a whole number n >= 2 (of any size).
std::string minus_one(std::string n) {
  std::size_t i = n.size();
  while (n[--i] == '0') n[i] = '9';
  --n[i];
  if (n[0] == '0') n.erase(0, 1);
  return n;
}

struct DataQuery {
  // The page asked for, at least 1; a number of any size is shown and linked as written.
  WholeNumber page{1, {}};
  std::string search, sort, dir = "asc";

  std::string page_text() const { return page.text(); }
  // Whether the page lies within the first `pages` (only then does its offset fit 64 bits).
  bool within(std::int64_t pages) const { return page.exact() && page.value <= pages; }
};

DataQuery read_data_query(const web::Request& request) {
  DataQuery q;
  if (auto arg = request.query_arg("page"))
    if (auto page = read_whole_number(*arg); page && page->value >= 1) q.page = *page;
  if (auto arg = request.query_arg("search")) q.search = trimmed(*arg);
  if (auto arg = request.query_arg("sort")) q.sort = trimmed(*arg);
  if (auto arg = request.query_arg("dir")) {
    std::string dir = text::ascii_lower(trimmed(*arg));
    if (dir == "desc") q.dir = dir;
  }
  return q;
}

// Page links around the current page, at most three on each side.
json page_links(const DataQuery& q, std::int64_t pages) {
  json links = json::array();
  if (!q.within(pages + 3)) return links;
  const std::int64_t page = q.page.value;
  for (std::int64_t n = std::max<std::int64_t>(1, page - 3); n <= std::min(pages, page + 3); ++n)
    links.push_back({{"num", n},
                     {"current", n == page},
                     {"query", query_string(std::to_string(n), q.search, q.sort, q.dir)}});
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
  for (const auto& c : columns)
    select_list += (select_list.empty() ? "" : ", ") + storage::quote_identifier(c);

  // ?1 is the search pattern, used by every column; paging values follow it.
  std::string where;
  std::vector<storage::Value> params;
  if (!q.search.empty()) {
    for (const auto& c : columns)
      where += (where.empty() ? " WHERE lower(" : " OR lower(") + storage::quote_identifier(c) + ") LIKE ?1";
    params.push_back(contains_pattern(q.search));
  }
  const bool sorted = model->has_column(q.sort);
  const std::string order =
      sorted ? " ORDER BY " + storage::quote_identifier(q.sort) + (q.dir == "desc" ? " DESC" : " ASC") : "";

  storage::UnitOfWork uow;
  const std::string from = " FROM " + storage::quote_identifier(model->table) + where;
  const std::int64_t total = uow.scalar("SELECT count(*)" + from, params).get<std::int64_t>();
  const std::int64_t pages = (total + DATA_PAGE_SIZE - 1) / DATA_PAGE_SIZE;
  json items = json::array();
  // A page past the last one holds no rows, however large its number.
  if (q.within(pages)) {
    const int n = static_cast<int>(params.size());
    std::vector<storage::Value> page_params = params;
    page_params.push_back(DATA_PAGE_SIZE);
    page_params.push_back((q.page.value - 1) * DATA_PAGE_SIZE);
    const auto rows = uow.query("SELECT " + select_list + from + order + " LIMIT ?" + std::to_string(n + 1) +
                                    " OFFSET ?" + std::to_string(n + 2),
                                page_params);
    for (const auto& row : rows) {
      json cells = json::array();
      for (const auto& c : columns) cells.push_back(cell(row.at(c)));
      items.push_back({{"cells", cells}});
    }
  }
  json headings = json::array();
  for (const auto& c : columns) {
    const bool current = sorted && c == q.sort;
    const std::string next_dir = current && q.dir == "asc" ? "desc" : "asc";
    headings.push_back({{"name", c},
                        {"sorted", current},
                        {"desc", current && q.dir == "desc"},
                        {"query", query_string("1", q.search, c, next_dir)}});
  }
  const bool has_prev = q.page.value > 1;
  const bool has_next = q.within(pages - 1);
  const std::string prev_num = has_prev ? minus_one(q.page_text()) : "";
  const std::string next_num = has_next ? std::to_string(q.page.value + 1) : "";
  json pagination = {{"items", items},
                     {"page", q.page_text()},
                     {"per_page", DATA_PAGE_SIZE},
                     {"total", total},
                     {"pages", pages},
                     {"has_prev", has_prev},
                     {"prev_num", has_prev ? json(prev_num) : json()},
                     {"has_next", has_next},
                     {"next_num", has_next ? json(next_num) : json()},
                     {"links", page_links(q, pages)},
                     {"beyond_last", !q.within(pages) && pages > 0},
                     {"first_query", query_string("1", q.search, q.sort, q.dir)},
                     {"last_query", query_string(std::to_string(std::max<std::int64_t>(pages, 1)), q.search,
                                                 q.sort, q.dir)}};
  if (has_prev) pagination["prev_query"] = query_string(prev_num, q.search, q.sort, q.dir);
  if (has_next) pagination["next_query"] = query_string(next_num, q.search, q.sort, q.dir);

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
  context["clear_query"] = query_string("1", "", q.sort, q.dir);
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
