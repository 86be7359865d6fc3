// The pure pieces of media file access and the media server: relative paths, the
// extension tables, percent-decoding, byte ranges, request heads, status-only answers.
#include "bridge/src/library/access.hpp"
#include "bridge/src/library/server.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using zx::bridge::ByteRange;

TEST(MediaAccess, RelativePathsAreNormalisedOrRefused) {
  // 496 letters plus ".jpg" make 500 bytes, which are accepted; the same name with one more byte
  // (501) is refused.
  const std::string five_hundred = std::string(496, 'a') + ".jpg";
  // Seven components are accepted as they stand; the "z/" prefix below makes eight, which is
  // refused.
  const std::string seven = "a/b/c/d/e/f/g.jpg";
  struct Case {
    std::string rel;
    std::optional<std::string> want;
  };
  // Backslashes become slashes, and "." and empty components drop out. Any "..", component
  // starting with a dot, leading separator, drive prefix, control byte (tab, DEL, the two-byte
  // U+0085, NUL) or path that reduces to nothing gives no path.
  const Case cases[] = {
      {"IMG_1.JPG", "IMG_1.JPG"},
      {"Album\\2024\\.\\IMG_1.JPG", "Album/2024/IMG_1.JPG"},
      {"a//b.jpg", "a/b.jpg"},
      {"./a/b.jpg", "a/b.jpg"},
      {five_hundred, five_hundred},
      {five_hundred + "x", std::nullopt},
      {seven, seven},
      {"z/" + seven, std::nullopt},
      {"", std::nullopt},
      {"../x.jpg", std::nullopt},
      {"a/../b.jpg", std::nullopt},
      {".b.jpg", std::nullopt},
      {"a/.b/c.jpg", std::nullopt},
      {"/b.jpg", std::nullopt},
      {"\\b.jpg", std::nullopt},
      {"C:b.jpg", std::nullopt},
      {"a\tb.jpg", std::nullopt},
      {"a\x7f" "b.jpg", std::nullopt},
      {"a\xc2\x85" "b.jpg", std::nullopt},
      {std::string("a\0b.jpg", 7), std::nullopt},
      {"./.", std::nullopt},
  };
  // Streaming the input names the failing case in the test output.
  for (const auto& c : cases) EXPECT_EQ(zx::bridge::normalize_rel_path(c.rel), c.want) << c.rel;
}

TEST(MediaAccess, ExtensionsDecideKindAndType) {
  struct Case {
    const char* name;
    std::optional<std::string_view> kind;
    std::string_view mime;
  };
  // Only the last extension counts, compared without regard to case. A name with no extension or a
  // bare trailing dot has no kind and gets the octet-stream type.
  const Case cases[] = {
      {"IMG_1.JPG", "image", "image/jpeg"},  {"a/b/c.heif", "image", "image/heic"},
      {"Video.WebM", "video", "video/webm"}, {"x.3gp", "video", "video/3gpp"},
      {"clip.mp4.txt", std::nullopt, "application/octet-stream"},
      {"notes.txt", std::nullopt, "application/octet-stream"},
      {"photo", std::nullopt, "application/octet-stream"},
      {"photo.", std::nullopt, "application/octet-stream"},
      {"m.MOV", "video", "video/quicktime"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zx::bridge::media_kind(c.name), c.kind) << c.name;
    EXPECT_EQ(zx::bridge::media_mime_type(c.name), c.mime) << c.name;
  }
}

TEST(MediaAccess, PercentDecoding) {
  // "+" stays a plus rather than a space, and hex digits may be either case. A "%" without two hex
  // digits after it is refused. "%C3" alone is also refused, since it decodes to an incomplete
  // UTF-8 sequence.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"%41%42.jpg", "AB.jpg"}, {"a%2Fb", "a/b"},        {"a+b", "a+b"},         {"%C3%A1", "á"},
      {"%c3%a1", "á"},          {"100%", std::nullopt}, {"%G1", std::nullopt}, {"%4", std::nullopt},
      {"%C3", std::nullopt},    {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(zx::bridge::percent_decode_path(in), want) << in;
}

TEST(MediaAccess, ByteRangesOfAThousandBytes) {
  // With 1000 bytes the last index is 999, and an end past it is clamped: 900-5000 gives 900-999.
  // A suffix "-100" takes the last 100 bytes, 900-999. Refused: a start at or past the size, an
  // empty suffix, reversed or multiple ranges, another unit or its case, a leading space, signs,
  // and a number too large to hold.
  const std::pair<std::string, std::optional<ByteRange>> cases[] = {
      {"bytes=0-499", ByteRange{0, 499}},   {"bytes=500-", ByteRange{500, 999}},
      {"bytes=900-5000", ByteRange{900, 999}}, {"bytes=-100", ByteRange{900, 999}},
      {"bytes=-5000", ByteRange{0, 999}},   {"bytes= 10 - 20 ", ByteRange{10, 20}},
      {"bytes=1000-", std::nullopt},        {"bytes=-0", std::nullopt},
      {"bytes=5-4", std::nullopt},          {"bytes=0-1,5-6", std::nullopt},
      {"bytes=-", std::nullopt},            {"items=0-1", std::nullopt},
      {"Bytes=0-1", std::nullopt},          {" bytes=0-1", std::nullopt},
      {"bytes=+5-6", std::nullopt},         {"bytes=5-+6", std::nullopt},
      {"bytes=99999999999999999999-", std::nullopt},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(zx::bridge::parse_byte_range(value, 1000), want) << value;
  // An empty file has no satisfiable range, not even the first byte.
  EXPECT_EQ(zx::bridge::parse_byte_range("bytes=0-0", 0), std::nullopt);
}

// Mount points are written with \ooo escapes; a mount counts only strictly below the
// folder and at a path-component boundary; a folder that cannot be compared counts as
// having one.
TEST(MediaAccess, MountsBelowAFolderFromTheMountTable) {
  // Each line follows the mountinfo layout: the fifth field is the mount point, written with \040
  // for a space and \134 for a backslash.
  const std::string table =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "35 22 8:17 / /home/a rw,relatime shared:5 - ext4 /dev/sdb1 rw\n"
      "36 22 0:51 / /home/ab rw,relatime - nfs4 nas:/export rw\n"
      "37 22 0:52 / /media/My\\040Photos/nas rw,nosuid - fuse.sshfs host: rw\n"
      "38 22 0:53 /sub /srv/back\\134slash/n rw - cifs //h/s rw\n";
  // "/home" counts because of /home/a. "/home/ab/c" does not count: /home/ab sits above it, not
  // below. "/media/My" and "/srv/back" fail the component-boundary rule.
  const std::pair<std::string, bool> cases[] = {
      {"/", true},
      {"/home", true},
      {"/home/a", false},  // a mount at the folder itself is not below it
      {"/home/ab/c", false},
      {"/media/My Photos", true},
      {"/media/My", false},
      {"/media/My\\040Photos", false},
      {"/srv/back\\slash", true},
      {"/srv/back", false},
      {"/usr", false},
      {"/home/", true},
      {"/home/./a", true},
      {"home", true},
  };
  for (const auto& [folder, below] : cases) EXPECT_EQ(zx::bridge::mount_below(table, folder), below) << folder;
  // An empty table has no mounts, so nothing is below any folder.
  EXPECT_FALSE(zx::bridge::mount_below("", "/home"));
}

// Whether a folder is local is read off the mount table alone: the mount that holds it
// (the longest mount point, the last mounted there) and every mount on the way must be
// of a local type.
TEST(MediaAccess, LocalMountHoldingAFolderFromTheMountTable) {
  // Mount 39 sits under the nfs4 mount 36. Mount 41 is a tmpfs mounted over the nfs4 mount 40 at
  // the same point, /srv.
  const std::string table =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "35 22 8:17 / /home/a rw,relatime shared:5 - ext4 /dev/sdb1 rw\n"
      "36 22 0:51 / /home/ab rw,relatime - nfs4 nas:/export rw\n"
      "37 22 0:52 / /media/My\\040Photos/nas rw,nosuid - fuse.sshfs host: rw\n"
      "39 36 8:18 / /home/ab/disk rw - ext4 /dev/sdc1 rw\n"
      "40 22 0:60 / /srv rw - nfs4 nas:/srv rw\n"
      "41 40 0:61 / /srv rw - tmpfs tmpfs rw\n";
  // "/home/abc" is held by / because /home/ab is not a whole-component prefix. The sshfs mount
  // only lies below "/media/My Photos", so / holds it. Folders that cannot be compared get no
  // mount here, unlike mount_below, which counts them as having one.
  const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
      {"/", 22},
      {"/home", 22},
      {"/home/a", 35},
      {"/home/a/b", 35},
      {"/home/abc", 22},
      {"/home/ab", std::nullopt},
      {"/home/ab/disk/x", std::nullopt},  // the way crosses the network mount
      {"/media/My Photos", 22},
      {"/media/My Photos/nas/x", std::nullopt},
      {"/srv/x", 41},  // the network mount there is covered
      {"/home/./a", std::nullopt},
      {"home/a", std::nullopt},
  };
  for (const auto& [folder, mount] : cases) EXPECT_EQ(zx::bridge::local_mount_holding(table, folder), mount) << folder;
  EXPECT_EQ(zx::bridge::local_mount_holding("", "/home"), std::nullopt);
  // An unparseable line yields no mount rather than a guess.
  EXPECT_EQ(zx::bridge::local_mount_holding("garbage\n", "/home"), std::nullopt);
}

TEST(MediaServerHead, RequestLinesAndHeaders) {
  using zx::bridge::parse_media_request;
  // A request line with only a method is refused.
  EXPECT_EQ(parse_media_request("GET"), std::nullopt);
  // Header names match regardless of case, and even with a space before the colon. A later Origin
  // replaces an earlier one, and values are trimmed, so "bytes=0-1 " loses its trailing space.
  auto r = parse_media_request("GET /m/t/k/a.jpg HTTP/1.1\r\nHost: x\r\nORIGIN: a\r\nOrigin : b\r\nrange:bytes=0-1 ");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->method, "GET");
  EXPECT_EQ(r->target, "/m/t/k/a.jpg");
  EXPECT_EQ(r->origin, "b");
  EXPECT_EQ(r->range, "bytes=0-1");
  // Lines without a colon, or with an empty name, are skipped without refusing the head.
  r = parse_media_request("GET  /x HTTP/1.1\r\nOrigin:\r\nno colon\r\n: empty name");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->target, "");  // two spaces give an empty target
  EXPECT_EQ(r->origin, "");
  // The method is kept as sent, no HTTP version is required, and a head without Range leaves the
  // range empty.
  r = parse_media_request("get /x");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->method, "get");
  EXPECT_EQ(r->target, "/x");
  EXPECT_EQ(r->range, std::nullopt);
}

TEST(MediaServerHead, StatusOnlyAnswer) {
  EXPECT_EQ(zx::bridge::http_head_text("204 No Content", "", ""),
            "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  // The two extra header blocks go in as given, in order, before Content-Length: 0 and Connection:
  // close.
  EXPECT_EQ(zx::bridge::http_head_text("416 Range Not Satisfiable", "A: 1\r\n", "B: 2\r\n"),
            "HTTP/1.1 416 Range Not Satisfiable\r\nA: 1\r\nB: 2\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}
