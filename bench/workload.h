// The notes the performance cases push and store, the same for the server and for the
// reference programs: about 1 KiB of UTF-8 content each, mostly CJK, with the quotes,
// backslashes, tabs and line breaks that answers must escape.
#pragma once

#include <cstdint>
#include <string>

#include "storage/entity_json.h"

namespace perf {

struct NoteData {
  std::string id;
  std::string title;
  std::string content;
  std::string content_hash;  // SHA-256 of content, as a client sends it
};

// Note i of batch b (ids stay unique across batches and within the 20-character column).
inline NoteData make_note(int batch, int i) {
  static const char* const kPieces[] = {
      "今天整理了同步服务器的笔记，",
      "会议记录：讨论数据库索引与网络延迟。",
      "The quick brown fox jumps over the lazy dog. ",
      "引用：\"知识就是力量\"\t",
      "路径 C:\\用户\\文档\\笔记 ",
      "待办事项：检查附件上传的校验和。\n",
      "周末去图书馆借了三本书，分别是历史、物理和诗集。",
      "数字 1234567890 与符号 ~!@#$%^&*() ",
  };
  constexpr std::size_t kPieceCount = sizeof(kPieces) / sizeof(kPieces[0]);
  NoteData n;
  n.id = "b" + std::to_string(batch) + "-" + std::to_string(i);
  n.title = "笔记 " + std::to_string(i) + " 标题";
  std::uint32_t state = static_cast<std::uint32_t>(i) * 2654435761u + static_cast<std::uint32_t>(batch);
  while (n.content.size() < 1024) {
    state = state * 1664525u + 1013904223u;
    n.content += kPieces[(state >> 16) % kPieceCount];
  }
  n.content_hash = app::storage::_sha256_text(n.content);
  return n;
}

}  // namespace perf
