// The media library on real folders: sharing and its refusals, media-folders.json,
// reloads, the folder listing with captions, the hub's index messages, and opening a
// shared file through links, FIFOs and folders.
#include "bridge/src/library/access.hpp"
#include "bridge/src/library/index.hpp"
#include "bridge/src/library/library.hpp"
#include "bridge/src/library/scan.hpp"
#include "common/files.hpp"
#include "common/random.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

namespace fs = std::filesystem;
namespace json = boost::json;
using zx::bridge::MediaFile;
using zx::bridge::Share;

namespace {

class MediaLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zx-media-" + zx::random_hex(6));
    fs::create_directories(dir_ / "data");
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path folder(const std::string& rel) {
    fs::create_directories(dir_ / rel);
    return dir_ / rel;
  }
  void write(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  std::shared_ptr<zx::bridge::MediaLibrary> open() { return zx::bridge::open_media_library(dir_ / "data"); }
  fs::path store() { return dir_ / "data" / "media-folders.json"; }

  fs::path dir_;
};

std::vector<std::string> rels(const std::vector<MediaFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.rel);
  return out;
}

}  // namespace

TEST_F(MediaLibraryTest, SharingRefusesOverlapsLinksAndTheTwentyFirstFolder) {
  auto library = open();
  const auto photos = folder("Photos");
  auto year = zx::bridge::add_media_folder(*library, folder("Photos/2024"));
  ASSERT_TRUE(year) << year.error();
  EXPECT_EQ(year->name, "2024");
  EXPECT_EQ(year->key.size(), 36u);
  for (const std::size_t dash : {8u, 13u, 18u, 23u}) EXPECT_EQ(year->key[dash], '-');
  EXPECT_TRUE(year->key.find_first_not_of("0123456789abcdef-") == std::string::npos);

  fs::create_directory_symlink(photos / "2024", dir_ / "link");
  const std::string overlap = "Thư mục này trùng với thư mục đã thêm “2024”";
  for (const auto& path : {photos, photos / "2024", photos / "2024" / ".", dir_ / "link", folder("Photos/2024/a")})
    EXPECT_EQ(zx::bridge::add_media_folder(*library, path).error(), overlap) << path;
  EXPECT_TRUE(zx::bridge::add_media_folder(*library, folder("Photos2024")));  // whole components only

  EXPECT_TRUE(zx::bridge::add_media_folder(*library, dir_ / "missing").error().starts_with("Không mở được thư mục: "));
  write(dir_ / "file.jpg", "x");
  EXPECT_EQ(zx::bridge::add_media_folder(*library, dir_ / "file.jpg").error(), "Đường dẫn không phải thư mục");

  for (int i = 0; i < 18; ++i) ASSERT_TRUE(zx::bridge::add_media_folder(*library, folder("f" + std::to_string(i))));
  EXPECT_EQ(zx::bridge::add_media_folder(*library, folder("one-more")).error(), "Tối đa 20 thư mục trên một máy tính");
  EXPECT_EQ(zx::bridge::add_media_folder(*library, photos).error(), overlap);
  EXPECT_EQ(zx::bridge::snapshot_shares(*library).size(), 20u);

  // A folder deleted since still blocks folders in and around its stored path.
  fs::remove_all(photos / "2024");
  auto removed = zx::bridge::remove_media_folder(*library, zx::bridge::snapshot_shares(*library)[1].key);
  ASSERT_TRUE(removed);
  EXPECT_EQ(zx::bridge::add_media_folder(*library, photos).error(), overlap);
  EXPECT_EQ(zx::bridge::add_media_folder(*library, fs::path("/")).error(),
            "Thư mục này trùng với thư mục đã thêm “2024”");
}

TEST_F(MediaLibraryTest, TheFileIsWrittenInItsLayoutAndReadBack) {
  auto library = open();
  EXPECT_TRUE(zx::bridge::save_media_folders(*library, {}));
  EXPECT_EQ(*zx::read_file(store()), "[]");
  auto share = zx::bridge::add_media_folder(*library, folder("Ảnh \"x\""));
  ASSERT_TRUE(share);
  const std::string path = fs::canonical(dir_ / "Ảnh \"x\"").string();
  EXPECT_EQ(*zx::read_file(store()), "[\n  {\n    \"key\": \"" + share->key + "\",\n    \"name\": \"Ảnh \\\"x\\\"\",\n" +
                                         "    \"path\": \"" + json::serialize(json::string(path)).substr(1) + "\n  }\n]");
  EXPECT_FALSE(fs::exists(store().string() + ".part"));
  auto again = open();
  EXPECT_EQ(zx::bridge::snapshot_shares(*again), zx::bridge::snapshot_shares(*library));
  EXPECT_NE(again->token, library->token);
  EXPECT_EQ(again->token.size(), 32u);

  const std::string bad_name = std::string("bad\xff");
  const auto not_utf8 = zx::bridge::save_media_folders(*library, {Share{"abcdefgh", "n", fs::path("/tmp/" + bad_name)}});
  EXPECT_EQ(not_utf8.error(), "path contains invalid UTF-8 characters");
}

TEST_F(MediaLibraryTest, UnreadableFilesOpenEmptyAndBadKeysAreDropped) {
  const std::string good = fs::canonical(folder("good")).string();
  const std::string other = fs::canonical(folder("other")).string();
  const std::pair<std::string, std::size_t> cases[] = {
      {"", 0},
      {"{}", 0},
      {R"([{"key":"abcdefgh","name":"n"}])", 0},
      {R"([{"key":"abcdefgh","name":"n","path":1}])", 0},
      {R"([{"key":"abcdefgh","key":"abcdefgh","name":"n","path":"/x"}])", 0},
      {R"([{"key":"abcdefgh","name":"n","path":")" + good + R"(","extra":1}])", 1},
      // Members that are not read may repeat; the three that are read may not.
      {R"([{"key":"abcdefgh","name":"n","path":")" + good + R"(","extra":1,"extra":{"a":1,"a":2}}])", 1},
      {R"([{"key":"abcdefgh","name":"n","name":"m","path":")" + good + R"("}])", 0},
      {R"([{"key":"abcdefg","name":"n","path":")" + good + R"("},{"key":")" + std::string(65, 'a') +
           R"(","name":"n","path":")" + good + R"("},{"key":"abc_defgh","name":"n","path":")" + good +
           R"("},{"key":"ABCdef-12","name":"n","path":")" + other + R"("}])",
       1},
      // Hand edits pass the checks of an added folder: no second share of one folder.
      {R"([{"key":"abcdefgh","name":"n","path":")" + good + R"("},{"key":"abcdefgi","name":"n","path":")" + good +
           R"(/."}])",
       1},
  };
  for (const auto& [text, count] : cases) {
    ASSERT_TRUE(zx::replace_file(store(), text));
    EXPECT_EQ(zx::bridge::snapshot_shares(*open()).size(), count) << text;
  }
}

// What fails its checks at a read leaves the shared list but stays in the file, and
// comes back when it passes again; an unreadable file is kept beside as ".bad".
TEST_F(MediaLibraryTest, EntriesThatFailTheirChecksStayInTheFile) {
  auto stored_keys = [&] {
    std::vector<std::string> keys;
    const auto stored = zx::bridge::read_share_list(*zx::read_file(store()));
    for (const auto& share : *stored) keys.push_back(share.key);
    return keys;
  };
  auto shared_keys = [](const zx::bridge::MediaLibrary& library) {
    std::vector<std::string> keys;
    for (const auto& share : zx::bridge::snapshot_shares(library)) keys.push_back(share.key);
    return keys;
  };
  auto library = open();
  auto a = zx::bridge::add_media_folder(*library, folder("a"));
  auto b = zx::bridge::add_media_folder(*library, folder("b"));
  ASSERT_TRUE(a && b);
  // A hand edit adds an entry whose key the rules refuse.
  std::string text = *zx::read_file(store());
  text.insert(text.size() - 2, ",\n  {\n    \"key\": \"bad key\",\n    \"name\": \"n\",\n    \"path\": \"/x\"\n  }");
  ASSERT_TRUE(zx::replace_file(store(), text));

  // b's folder is replaced by a file: it leaves the list at the reload, then an add.
  fs::remove_all(dir_ / "b");
  write(dir_ / "b", "x");
  EXPECT_EQ(zx::bridge::reload_media_folders(*library), std::vector<std::string>{b->key});
  auto c = zx::bridge::add_media_folder(*library, folder("c"));
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(shared_keys(*library), (std::vector<std::string>{a->key, c->key}));
  EXPECT_EQ(stored_keys(), (std::vector<std::string>{a->key, c->key, b->key, "bad key"}));
  ASSERT_TRUE(zx::bridge::remove_media_folder(*library, a->key));
  EXPECT_EQ(stored_keys(), (std::vector<std::string>{c->key, b->key, "bad key"}));
  // A new start reads only the file; the checks that follow it judge the same. The
  // folder back in place is shared again.
  auto started = open();
  EXPECT_EQ(shared_keys(*started), (std::vector<std::string>{c->key, b->key}));
  EXPECT_EQ(zx::bridge::check_media_folders_blocking(*started), std::vector<std::string>{b->key});
  EXPECT_EQ(shared_keys(*started), std::vector<std::string>{c->key});
  fs::remove(dir_ / "b");
  folder("b");
  EXPECT_TRUE(zx::bridge::reload_media_folders(*library).empty());
  EXPECT_EQ(shared_keys(*library), (std::vector<std::string>{c->key, b->key}));

  // A file that cannot be read changes nothing at the reload, and the next save keeps it.
  ASSERT_TRUE(zx::replace_file(store(), "[{\"key\": hand edit"));
  EXPECT_TRUE(zx::bridge::reload_media_folders(*library).empty());
  ASSERT_TRUE(zx::bridge::remove_media_folder(*library, c->key));
  EXPECT_EQ(*zx::read_file(store().string() + ".bad"), "[{\"key\": hand edit");
  EXPECT_EQ(stored_keys(), (std::vector<std::string>{b->key, "bad key"}));
  // The same at a start.
  ASSERT_TRUE(zx::replace_file(store(), "not JSON"));
  auto reopened = open();
  EXPECT_TRUE(shared_keys(*reopened).empty());
  ASSERT_TRUE(zx::bridge::add_media_folder(*reopened, folder("d")));
  EXPECT_EQ(*zx::read_file(store().string() + ".bad"), "not JSON");
}

TEST_F(MediaLibraryTest, RemovalReloadAndFolderIds) {
  auto library = open();
  auto a = zx::bridge::add_media_folder(*library, folder("a"));
  auto b = zx::bridge::add_media_folder(*library, folder("b"));
  ASSERT_TRUE(a && b);
  zx::bridge::set_media_folder_id(*library, "not-shared-key", "f-1");
  zx::bridge::set_media_folder_id(*library, b->key, "f-2");
  auto listed = zx::bridge::list_media_folders(*library);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1].folder_id, "f-2");
  EXPECT_EQ(listed[1].files, std::nullopt);
  EXPECT_EQ(json::serialize(zx::bridge::media_folders_json({listed[0]})),
            R"([{"key":")" + a->key + R"(","name":"a","path":")" + fs::canonical(dir_ / "a").string() +
                R"(","files":null,"error":null,"folder_id":null}])");

  ASSERT_TRUE(zx::bridge::remove_media_folder(*library, a->key));
  EXPECT_EQ(zx::bridge::remove_media_folder(*library, a->key).error(), "Không có thư mục này");

  // The file is the authority: an entry removed by hand leaves at the next reload.
  ASSERT_TRUE(zx::bridge::save_media_folders(*library, {}));
  EXPECT_EQ(zx::bridge::reload_media_folders(*library), std::vector<std::string>{b->key});
  EXPECT_TRUE(library->index.contains("not-shared-key"));
  EXPECT_FALSE(library->index.contains(b->key));
  fs::remove(store());
  EXPECT_TRUE(zx::bridge::reload_media_folders(*library).empty());
}

TEST_F(MediaLibraryTest, ScanListsMediaInOrderWithCaptions) {
  const auto root = folder("share");
  for (const char* name : {"a.jpg", "B.png", "c.MP4", "d.txt", "e.pdf", "Zeta.jpg", "alpha.jpg", "ảnh 1.jpg",
                           "Ảnh 2.jpg", ".hidden.jpg", "back\\slash.jpg", "tab\tname.jpg"})
    write(root / name, "x");
  write(root / ".thumbnails" / "t.jpg", "x");
  fs::create_directory_symlink(dir_, root / "link");
  fs::create_symlink(root / "a.jpg", root / "link.jpg");
  ::mkfifo((root / "fifo.mp4").c_str(), 0600);
  std::string deep = "1/2/3/4/5/6";
  write(root / deep / "six.jpg", "x");
  write(root / deep / "7" / "seven.jpg", "x");
  auto listed = zx::bridge::scan_media_folder(root);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(rels(*listed), (std::vector<std::string>{"1/2/3/4/5/6/six.jpg", "a.jpg", "alpha.jpg", "B.png", "c.MP4",
                                                      "Zeta.jpg", "ảnh 1.jpg", "Ảnh 2.jpg"}));
  // The walk kept on the folder's own file system lists the same; a folder reached
  // through a link is not shown to stay there.
  if (zx::bridge::is_local_file_system(root)) {
    const auto local = zx::bridge::scan_local_media_folder(fs::canonical(root));
    ASSERT_TRUE(local.has_value());
    EXPECT_EQ(*local, listed);
    EXPECT_FALSE(zx::bridge::scan_local_media_folder(root / "link" / root.filename()).has_value());
  }

  const auto cap = folder("captions");
  write(cap / "captions.csv", "\xEF\xBB\xBFTên tệp;Chú thích\nIMG_1.jpg;Bãi biển\r\nimg_4;\"\"\"Đẹp\"\" lắm\"\nIMG_3;\n");
  for (const char* name : {"IMG_1.JPG", "IMG_3.jpg", "IMG_4.jpg", "IMG_5.jpg", "IMG_6.jpg"}) write(cap / name, "xy");
  write(cap / "IMG_3.txt", "  Gia đình \n");
  write(cap / "img_5.TXT", std::string(8193, 'a'));
  write(cap / "IMG_6.txt", std::string(8192, 'b'));
  listed = zx::bridge::scan_media_folder(cap);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 5u);
  EXPECT_EQ((*listed)[0].caption, "Bãi biển");
  EXPECT_EQ((*listed)[0].size, 2u);
  EXPECT_EQ((*listed)[1].caption, "Gia đình");
  EXPECT_EQ((*listed)[2].caption, "\"Đẹp\" lắm");
  EXPECT_EQ((*listed)[3].caption, "");
  EXPECT_EQ((*listed)[4].caption, std::string(8192, 'b'));

  // A caption file that is a FIFO is not read (and does not hold up the scan).
  const auto pipe = folder("pipe");
  write(pipe / "p.jpg", "x");
  ::mkfifo((pipe / "captions.csv").c_str(), 0600);
  ::mkfifo((pipe / "p.txt").c_str(), 0600);
  listed = zx::bridge::scan_media_folder(pipe);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->at(0).caption, "");

  const auto old = folder("old");
  write(old / "1960.jpg", "x");
  const timeval times[2] = {{-315619200, 0}, {-315619200, 0}};
  ASSERT_EQ(::utimes((old / "1960.jpg").c_str(), times), 0);
  EXPECT_EQ(zx::bridge::scan_media_folder(old)->at(0).mtime, 0);

  EXPECT_TRUE(zx::bridge::scan_media_folder(dir_ / "gone").error().starts_with("Không mở được thư mục: "));
  EXPECT_EQ(zx::bridge::scan_media_folder(root / "a.jpg").error(), "Đường dẫn không phải thư mục");
}

TEST_F(MediaLibraryTest, ScanStopsAtFiveThousand) {
  const auto root = folder("many");
  for (int i = 0; i < 6000; ++i) write(root / ("p" + std::to_string(i) + ".jpg"), "");
  EXPECT_EQ(zx::bridge::scan_media_folder(root)->size(), 5000u);
}

TEST(MediaCaptions, CsvTable) {
  using zx::bridge::parse_captions_csv;
  EXPECT_EQ(parse_captions_csv("IMG_2,Hoàng hôn, biển\n"), (std::map<std::string, std::string>{{"img_2", "Hoàng hôn, biển"}}));
  EXPECT_EQ(parse_captions_csv("filename,caption\nx.jpg,y\n"), (std::map<std::string, std::string>{{"x.jpg", "y"}}));
  EXPECT_EQ(parse_captions_csv("file1.jpg,lost\nb.jpg,kept"), (std::map<std::string, std::string>{{"b.jpg", "kept"}}));
  EXPECT_EQ(parse_captions_csv("a;b c\nX;1,2"), (std::map<std::string, std::string>{{"a", "b c"}, {"x", "1,2"}}));
  EXPECT_EQ(parse_captions_csv("a;b,c\nX;1"), (std::map<std::string, std::string>{{"a;b", "c"}, {"x;1", ""}}));
  EXPECT_EQ(parse_captions_csv("a,1\rb,2\r\nA,3\n,4\n"),
            (std::map<std::string, std::string>{{"a", "3"}, {"b", "2"}}));
  EXPECT_TRUE(parse_captions_csv("").empty());
}

TEST(MediaCaptions, NamesSortByTheirLowerCase) {
  using zx::bridge::compare_names_lowercase;
  EXPECT_TRUE(compare_names_lowercase("ảnh 1.jpg", "Ảnh 2.jpg"));
  EXPECT_TRUE(compare_names_lowercase("alpha.jpg", "Zeta.jpg"));
  EXPECT_TRUE(compare_names_lowercase("a", "A.jpg"));
  EXPECT_FALSE(compare_names_lowercase("A", "a"));
}

TEST(MediaIndex, PartsOfAThousandAndTheFingerprint) {
  const Share share{"k-123456", "Ảnh", "/home/u/Ảnh"};
  auto make = [](std::size_t n) {
    std::vector<MediaFile> files;
    for (std::size_t i = 0; i < n; ++i) files.push_back({"f" + std::to_string(i) + ".jpg", "", i, 1700000000});
    return files;
  };
  const std::pair<std::size_t, std::vector<std::size_t>> cases[] = {
      {0, {0}}, {1000, {1000}}, {1001, {1000, 1}}, {2500, {1000, 1000, 500}}};
  for (const auto& [n, sizes] : cases) {
    const auto messages = zx::bridge::build_media_index_messages(share, make(n));
    ASSERT_EQ(messages.size(), sizes.size());
    for (std::size_t p = 0; p < sizes.size(); ++p) {
      EXPECT_EQ(messages[p].at("files").as_array().size(), sizes[p]);
      EXPECT_EQ(messages[p].at("part").to_number<std::size_t>(), p);
      EXPECT_EQ(messages[p].at("last").as_bool(), p + 1 == sizes.size());
    }
  }
  std::vector<MediaFile> files{{"a.jpg", "", 3, 5}, {"b.jpg", "Biển", 4, -1}};
  EXPECT_EQ(json::serialize(zx::bridge::build_media_index_messages(share, files)[0]),
            R"({"type":"media_index","key":"k-123456","name":"Ảnh","path":"/home/u/Ảnh","files":[{"rel":"a.jpg","size":3,"mtime":5},{"rel":"b.jpg","size":4,"mtime":-1,"caption":"Biển"}],"part":0,"last":true})");
  EXPECT_EQ(json::serialize(zx::bridge::build_media_unshare_message("k1")), R"({"type":"media_unshare","key":"k1"})");

  EXPECT_EQ(zx::bridge::media_listing_fingerprint({}),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const auto base = zx::bridge::media_listing_fingerprint(files);
  EXPECT_EQ(base, zx::bridge::media_listing_fingerprint(files));
  std::set<std::string> seen{base};
  auto changed = files;
  changed[1].caption = "Biển!";
  seen.insert(zx::bridge::media_listing_fingerprint(changed));
  changed = files;
  changed[0].mtime = 6;
  seen.insert(zx::bridge::media_listing_fingerprint(changed));
  changed = files;
  std::swap(changed[0], changed[1]);
  seen.insert(zx::bridge::media_listing_fingerprint(changed));
  EXPECT_EQ(seen.size(), 4u);
}

TEST_F(MediaLibraryTest, OpeningASharedFileChecksWhatWasOpened) {
  auto library = open();
  const auto root = folder("share");
  write(root / "IMG_1.JPG", "12345");
  write(root / "a" / "b.jpg", "b");
  write(dir_ / "outside" / "secret.jpg", "secret");
  fs::create_symlink(dir_ / "outside" / "secret.jpg", root / "out.jpg");
  fs::create_directory_symlink(dir_ / "outside", root / "outdir");
  fs::create_symlink(root / "IMG_1.JPG", root / "in.jpg");
  fs::create_directory(root / "x.jpg");
  ::mkfifo((root / "fifo.mp4").c_str(), 0600);
  auto share = zx::bridge::add_media_folder(*library, root);
  ASSERT_TRUE(share);
  const std::string outside = "Tệp nằm ngoài thư mục đã chia sẻ";
  const std::pair<std::string, std::string> refusals[] = {
      {"out.jpg", outside},
      {"outdir/secret.jpg", outside},
      {"x.jpg", outside},
      {"fifo.mp4", outside},
      {"missing.jpg", "Tệp không còn trên máy tính"},
      {"notes.txt", "Chỉ đọc được ảnh / video"},
      {"a/../IMG_1.JPG", "Đường dẫn tệp không hợp lệ"},
  };
  for (const auto& [rel, text] : refusals) EXPECT_EQ(zx::bridge::open_media_file(*library, share->key, rel).error(), text) << rel;
  EXPECT_EQ(zx::bridge::open_media_file(*library, "", "IMG_1.JPG").error(), "Thư mục đã bị gỡ khỏi Zorvadex Desktop");
  for (const char* rel : {"IMG_1.JPG", "in.jpg", "a\\b.jpg", "./a//b.jpg"}) {
    auto opened = zx::bridge::open_media_file(*library, share->key, rel);
    ASSERT_TRUE(opened) << rel << ": " << opened.error();
    EXPECT_GE(opened->fd(), 0);
  }
  EXPECT_EQ(zx::bridge::open_media_file(*library, share->key, "in.jpg")->size(), 5u);
  EXPECT_EQ(*zx::bridge::resolve_media_file(*library, share->key, "in.jpg"), fs::canonical(root / "IMG_1.JPG"));
  ASSERT_TRUE(zx::bridge::remove_media_folder(*library, share->key));
  EXPECT_EQ(zx::bridge::open_media_file(*library, share->key, "IMG_1.JPG").error(),
            "Thư mục đã bị gỡ khỏi Zorvadex Desktop");
}

TEST_F(MediaLibraryTest, OpeningWithoutWaitingAnswersOnlyWhatTheCachesCanProve) {
  auto library = open();
  const auto root = folder("share");
  write(root / "IMG_1.JPG", "12345");
  write(root / "a" / "b.jpg", "b");
  fs::create_symlink(root / "IMG_1.JPG", root / "in.jpg");
  fs::create_directory(root / "x.jpg");
  auto share = zx::bridge::add_media_folder(*library, root);
  ASSERT_TRUE(share);
  // Refusals that need no file are answered at once, with the same texts.
  const std::pair<std::string, std::string> refusals[] = {
      {"notes.txt", "Chỉ đọc được ảnh / video"},
      {"a/../IMG_1.JPG", "Đường dẫn tệp không hợp lệ"},
  };
  for (const auto& [rel, text] : refusals) {
    auto now = zx::bridge::open_media_file_now(*library, share->key, rel);
    ASSERT_TRUE(now) << rel;
    EXPECT_EQ(now->error(), text) << rel;
  }
  auto gone = zx::bridge::open_media_file_now(*library, "", "IMG_1.JPG");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->error(), "Thư mục đã bị gỡ khỏi Zorvadex Desktop");
  // Names just looked up are in the kernel's cache (on a local file system): a plain
  // file opens here, with the real path and size the blocking open gives.
  for (const char* rel : {"IMG_1.JPG", "./a//b.jpg", "x.jpg"}) (void)zx::bridge::open_media_file(*library, share->key, rel);
  // Opening from the caches alone needs openat2 with RESOLVE_CACHED (Linux 5.12) and a
  // file system that walks a cached path without asking anyone; where the kernel says
  // no, every open goes to the pool and there is nothing more to check here.
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_CACHED;
  const long probe = ::syscall(SYS_openat2, AT_FDCWD, fs::canonical(root / "IMG_1.JPG").c_str(), &how, sizeof how);
  if (probe < 0) GTEST_SKIP() << "the kernel does not open from its caches alone here: " << std::strerror(errno);
  ::close(static_cast<int>(probe));
  auto plain = zx::bridge::open_media_file_now(*library, share->key, "IMG_1.JPG");
  ASSERT_TRUE(plain);
  ASSERT_TRUE(*plain) << plain->error();
  EXPECT_EQ((*plain)->size(), 5u);
  EXPECT_EQ((*plain)->path(), fs::canonical(root / "IMG_1.JPG"));
  auto nested = zx::bridge::open_media_file_now(*library, share->key, "./a//b.jpg");
  ASSERT_TRUE(nested && *nested);
  EXPECT_EQ((*nested)->path(), fs::canonical(root / "a" / "b.jpg"));
  auto folder_named_jpg = zx::bridge::open_media_file_now(*library, share->key, "x.jpg");
  ASSERT_TRUE(folder_named_jpg);
  EXPECT_EQ(folder_named_jpg->error(), "Tệp nằm ngoài thư mục đã chia sẻ");
  // A link on the way is never judged here: the blocking open decides.
  EXPECT_FALSE(zx::bridge::open_media_file_now(*library, share->key, "in.jpg"));
}

// How a share's files are reached is decided when it joins: a folder on this machine's
// disk may be read from the caches on any thread, a folder that is gone may not, and
// each share keeps one lane on the media pool across reloads (a fresh lane per reload
// would let work waiting on a stalled server grow past the bound at every pass).
TEST_F(MediaLibraryTest, SharesKnowTheirFileSystemAndKeepTheirLane) {
  auto library = open();
  const auto here = folder("here");
  write(here / "a.jpg", "a");
  const auto later = folder("later");
  auto a = zx::bridge::add_media_folder(*library, here);
  auto b = zx::bridge::add_media_folder(*library, later);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->local);
  ASSERT_TRUE(a->lane && b->lane);
  EXPECT_NE(a->lane, b->lane);
  EXPECT_EQ(zx::bridge::share_lane(*library, a->key), a->lane);
  EXPECT_EQ(zx::bridge::share_lane(*library, "not-shared-key"), nullptr);
  auto opened = zx::bridge::open_media_file(*library, a->key, "a.jpg");
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->local());

  fs::remove_all(later);
  EXPECT_TRUE(zx::bridge::reload_media_folders(*library).empty());
  auto shares = zx::bridge::snapshot_shares(*library);
  ASSERT_EQ(shares.size(), 2u);
  EXPECT_EQ(shares[0].lane, a->lane);
  EXPECT_EQ(shares[1].lane, b->lane);
  EXPECT_FALSE(shares[1].local);

  // Read from the file by a new library: every share has a lane, the missing one too,
  // and until its check has said, the mount table alone tells whether it is local.
  auto reopened = open();
  auto loaded = zx::bridge::snapshot_shares(*reopened);
  ASSERT_EQ(loaded.size(), 2u);
  const auto table = zx::bridge::read_mount_table();
  EXPECT_TRUE(loaded[0].local == zx::bridge::table_says_local(table, here) && loaded[0].lane);
  EXPECT_TRUE(loaded[1].local == zx::bridge::table_says_local(table, later) && loaded[1].lane);
  EXPECT_TRUE(zx::bridge::check_media_folders_blocking(*reopened).empty());
  auto checked = zx::bridge::snapshot_shares(*reopened);
  ASSERT_EQ(checked.size(), 2u);
  EXPECT_TRUE(checked[0].local);
  EXPECT_FALSE(checked[1].local);
  EXPECT_EQ(checked[0].lane, loaded[0].lane);
  EXPECT_EQ(checked[1].lane, loaded[1].lane);
  EXPECT_FALSE(zx::bridge::is_local_file_system("/proc"));
  EXPECT_FALSE(zx::bridge::is_local_file_system(dir_ / "nowhere"));
}

// A share whose stored path changes is served from the folder at its new path, never
// from the folder opened for the old one.
TEST_F(MediaLibraryTest, AShareMovedInTheFileIsServedFromItsNewFolder) {
  auto library = open();
  const auto first = folder("first");
  const auto second = folder("second");
  write(first / "a.jpg", "first");
  write(second / "a.jpg", "second");
  auto share = zx::bridge::add_media_folder(*library, first);
  ASSERT_TRUE(share) << share.error();
  auto content = [&] {
    auto opened = zx::bridge::open_media_file(*library, share->key, "a.jpg");
    if (!opened) return opened.error();
    std::string bytes(16, '\0');
    const ssize_t n = ::pread(opened->fd(), bytes.data(), bytes.size(), 0);
    bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return bytes;
  };
  ASSERT_EQ(content(), "first");

  // The file says the same key now shares the other folder.
  Share moved = *share;
  moved.path = second;
  auto bytes = zx::bridge::write_share_list({moved});
  ASSERT_TRUE(bytes);
  write(store(), *bytes);
  EXPECT_TRUE(zx::bridge::reload_stored_list(*library).empty());
  EXPECT_EQ(content(), "second");
}
