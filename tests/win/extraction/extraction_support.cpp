/*
 * Feeds fixture blocks to the extraction code and describes folder layouts as trees that compare
 * with ==. A test resets the shared state and loads a block, opens the payload, extracts, then
 * compares the tree on disk with the one built from the listing. Both builders give even an empty
 * folder a key, so equal layouts compare equal.
 */
#include "extraction_support.h"

#include <gtest/gtest.h>

#include "files.h"
#include "payload/extraction.h"
#include "payload/reader.h"
#include "platform/windows_api.h"
#include "state/process_state.h"

void load_block(LoadedBlock& block, const std::wstring& name) {
  block.bytes = read_file(fixture_path(L"extraction\\" + name + L".qzx"));
  ASSERT_FALSE(block.bytes.empty()) << narrow(name);
  // A view of the string's buffer: code that resizes `block.bytes` afterwards must set it again.
  payload_block = {reinterpret_cast<const uint8_t*>(block.bytes.data()), block.bytes.size()};
}

std::vector<ListedEntry> read_listing(const std::wstring& name) {
  std::wstring text = widen(read_file(fixture_path(L"extraction\\" + name + L".entries")));
  std::vector<ListedEntry> entries;
  size_t start = 0;
  // A last line without a newline is dropped.
  for (size_t end; (end = text.find(L'\n', start)) != std::wstring::npos; start = end + 1) {
    std::wstring line = text.substr(start, end - start);
    size_t tab = line.find(L'\t');
    entries.push_back({line.substr(tab + 1), fixture_path(L"extraction\\" + line.substr(0, tab))});
  }
  EXPECT_FALSE(entries.empty()) << "empty listing " << narrow(name);
  return entries;
}

void reset_extraction_state(const std::wstring& directory) {
  directory_cache_forget();
  first_entry_path[0] = L'\0';
  // Strictly less, so that the terminating 0 fits too.
  ASSERT_LT(directory.size(), wide_path_capacity);
  wcscpy(extraction_directory, directory.c_str());
}

void extract_every_entry(FileDurability durability) {
  bool had_entries = false;
  ASSERT_TRUE(extract_all_entries(nullptr, durability, had_entries));
}

namespace {

void read_tree_into(Tree& tree, const std::wstring& root, const std::wstring& relative) {
  // Stays valid while the recursion inserts, since a map never moves its elements.
  std::set<std::wstring>& names = tree[relative];
  std::wstring folder = relative.empty() ? root : root + L"\\" + relative;
  for (const std::wstring& name : list_directory(folder)) {
    names.insert(name);
    DWORD attributes = GetFileAttributesW(long_path(folder + L"\\" + name).c_str());
    // INVALID_FILE_ATTRIBUTES has every bit set and would otherwise pass for a directory.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      read_tree_into(tree, root, relative.empty() ? name : relative + L"\\" + name);
    }
  }
}

}  // namespace

Tree read_tree(const std::wstring& root) {
  Tree tree;
  read_tree_into(tree, root, L"");
  return tree;
}

Tree expected_tree(const std::vector<ListedEntry>& entries) {
  Tree tree;
  tree[L""];
  for (const ListedEntry& entry : entries) {
    std::wstring folder;
    size_t start = 0;
    // For a\b\c.txt: a goes into "", b into "a" and, after the loop, c.txt into "a\b".
    for (size_t cut; (cut = entry.name.find(L'\\', start)) != std::wstring::npos; start = cut + 1) {
      std::wstring component = entry.name.substr(start, cut - start);
      tree[folder].insert(component);
      folder = folder.empty() ? component : folder + L"\\" + component;
      tree[folder];
    }
    tree[folder].insert(entry.name.substr(start));
  }
  return tree;
}
