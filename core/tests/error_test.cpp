/*
 * Tests map each layer's error (raw I/O, the Zip reader, the 7z reader and the RAR library) to a
 * CoreError, and check how that CoreError displays. Each test is a table of input and expected
 * pairs compared with EXPECT_EQ, and the input's own text is streamed as the failure message. A
 * subject attached to an error is carried into the CoreError and added to its display after ": ".
 * RAR errors map by their code together with the step at which they arose.
 */
#include <gtest/gtest.h>

#include "pz/error.hpp"
#include "rar/rar_error.hpp"
#include "sevenz/read_errors.hpp"
#include "sevenz/sevenz_error.hpp"
#include "zip/zip_error.hpp"

namespace pz {
namespace {

using K = CoreError::Kind;

// Only corrupt adds the "The archive is damaged: " prefix; io and other show their text unchanged,
// and the remaining kinds have fixed texts.
TEST(CoreError, Display) {
  struct Case {
    CoreError e;
    std::string text;
  } cases[] = {
      {CoreError::need_password(), "This archive is password-protected"},
      {CoreError::wrong_password(), "Wrong password"},
      {CoreError::unsupported(), "Not a supported archive"},
      {CoreError::cancelled(), "Cancelled"},
      {CoreError::corrupt("Invalid checksum"), "The archive is damaged: Invalid checksum"},
      {CoreError::io("Permission denied (os error 13)"), "Permission denied (os error 13)"},
      {CoreError::other("anything"), "anything"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.display(), c.text);
}

// The kind decides, never the words of the text.
TEST(CoreError, InputOutputRule) {
  struct Case {
    io::Error in;
    CoreError out;
  } cases[] = {
      {io::Error::cancelled(), CoreError::cancelled()},
      {io::Error(io::ErrorKind::Cancelled, "stopped"), CoreError::cancelled()},
      {io::Error(io::ErrorKind::Interrupted, "cancelled"), CoreError::io("cancelled")},
      {io::Error(io::ErrorKind::Interrupted, "something else"), CoreError::io("something else")},
      {io::Error(io::ErrorKind::Other, "The job was CANCELLED by the user"),
       CoreError::io("The job was CANCELLED by the user")},
      // Checked only after the password passed its verification value: damage.
      {io::Error(io::ErrorKind::AuthenticationFailed, "the file's authentication code does not match"),
       CoreError::corrupt("the file's authentication code does not match")},
      {io::Error(io::ErrorKind::InvalidData, "bad PassWord"), CoreError::io("bad PassWord")},
      {io::Error(io::ErrorKind::Other, "password cancelled"), CoreError::io("password cancelled")},
      {io::Error::from_errno(13), CoreError::io("Permission denied (os error 13)")},
  };
  // Only the Cancelled kind becomes cancelled, even with the text "stopped". Interrupted carrying
  // "cancelled" stays io, and AuthenticationFailed becomes corrupt, not wrong_password.
  for (const auto& c : cases) EXPECT_EQ(CoreError::from_io(c.in), c.out) << c.in.text;
}

// password_required becomes need_password, while unsupported("Password wanted") stays other. Its
// displayed text carries the "unsupported Zip archive: " prefix, and that prefix becomes part of
// the CoreError text.
TEST(CoreError, ZipRule) {
  using Z = zip::ZipError;
  struct Case {
    Z in;
    CoreError out;
  } cases[] = {
      {Z::from_io(io::Error::cancelled()), CoreError::cancelled()},
      {Z::from_io(io::Error(io::ErrorKind::UnexpectedEof, "failed to fill whole buffer")),
       CoreError::io("failed to fill whole buffer")},
      {Z::invalid("Could not find EOCD"), CoreError::corrupt("Could not find EOCD")},
      {Z::password_required(), CoreError::need_password()},
      {Z::unsupported("Password wanted"), CoreError::other("unsupported Zip archive: Password wanted")},
      {Z::unsupported("Encrypted central directory"), CoreError::other("unsupported Zip archive: Encrypted central directory")},
      {Z::bad_password(), CoreError::wrong_password()},
      {Z::not_found(), CoreError::other("specified file not found in archive")},
      {Z::method("98"), CoreError::other("compression method not supported: 98")},
      {Z::over_limit(10, 5), CoreError::other("decompressed size 10 exceeds limit 5")},
      {Z::size_unknown(), CoreError::other("decompressed size is unknown, so a size limit cannot be checked")},
  };
  // text() is streamed so that a failing row shows the reader's own wording.
  for (const auto& c : cases) EXPECT_EQ(zip::core_error(c.in), c.out) << c.in.text();
}

// text() puts a prefix before each kind: "invalid Zip archive: " for invalid and "i/o error: " for
// I/O. password_required also reads "unsupported Zip archive: ", yet the rule above still maps it
// to need_password, which shows the mapping goes by kind.
TEST(CoreError, ZipReaderTexts) {
  EXPECT_EQ(zip::ZipError::invalid("Invalid local file header").text(), "invalid Zip archive: Invalid local file header");
  EXPECT_EQ(zip::ZipError::from_io(io::Error::unexpected_eof()).text(), "i/o error: failed to fill whole buffer");
  EXPECT_EQ(zip::ZipError::bad_password().text(), "provided password is incorrect");
  EXPECT_EQ(zip::ZipError::password_required().text(), "unsupported Zip archive: Password required to decrypt file");
}

// damaged always becomes corrupt, even when its text mentions a password. other becomes corrupt
// only when its text holds damage words, so "cancelled (password)" stays other.
TEST(CoreError, SevenZRule) {
  using S = sevenz::SevenZError;
  struct Case {
    S in;
    CoreError out;
  } cases[] = {
      {S::password_required(), CoreError::need_password()},
      {S::maybe_bad_password(), CoreError::wrong_password()},
      {S::cancelled(), CoreError::cancelled()},
      {S::other("Io error: cancelled (password)"), CoreError::other("Io error: cancelled (password)")},
      {S::damaged("a file's checksum does not match, password?"),
       CoreError::corrupt("a file's checksum does not match, password?")},
      {S::damaged("a file's checksum does not match"), CoreError::corrupt("a file's checksum does not match")},
      {S::damaged("the 7z signature is missing"), CoreError::corrupt("the 7z signature is missing")},
      {S::damaged("the header does not end where it should"),
       CoreError::corrupt("the header does not end where it should")},
      // Words of damage still count in the reader's other texts; "bad" is
      // not one of them.
      {S::other("CRC mismatch"), CoreError::corrupt("CRC mismatch")},
      {S::other("Bad file descriptor (os error 9)"), CoreError::other("Bad file descriptor (os error 9)")},
      {S::other("compression method not supported: 7F"), CoreError::other("compression method not supported: 7F")},
  };
  // The 7z error exposes its text as description, not text().
  for (const auto& c : cases) EXPECT_EQ(sevenz::core_error(c.in), c.out) << c.in.description;
}

// The words that pick a kind are looked for in the layer's own text only,
// never in the name or path that the archive or the user supplied.
TEST(CoreError, NamesNeverPickTheKind) {
  // Copies `e` and sets its subject, so expected values can carry the same name as the got values.
  auto with = [](CoreError e, std::string subject) {
    e.subject = std::move(subject);
    return e;
  };
  // The subjects below hold words such as "password" and "Cancelled", which would pick a kind if
  // names were searched.
  const io::Error refused(io::ErrorKind::InvalidInput, "will not write through a symbolic link");
  // EACCES displays as os error 13, the same text that from_errno(13) gives above.
  const io::Error denied = io::Error::from_errno(EACCES);
  struct Case {
    CoreError got;
    CoreError want;
    // The expected display is the CoreError's display followed by ": " and the subject.
    std::string display;
  } cases[] = {
      {CoreError::from_io(io::Error(refused).with_subject("password.txt")),
       with(CoreError::io(refused.text), "password.txt"), "will not write through a symbolic link: password.txt"},
      {CoreError::from_io(io::Error(denied).with_subject("Cancelled/x")), with(CoreError::io(denied.text), "Cancelled/x"),
       "Permission denied (os error 13): Cancelled/x"},
      {zip::core_error(zip::ZipError::from_io(io::Error(refused).with_subject("my password"))),
       with(CoreError::io(refused.text), "my password"), "will not write through a symbolic link: my password"},
      {sevenz::core_error(sevenz::SevenZError::other("Io error: Permission denied", "password/cancelled.txt")),
       with(CoreError::other("Io error: Permission denied"), "password/cancelled.txt"),
       "Io error: Permission denied: password/cancelled.txt"},
      {sevenz::core_error(sevenz::entry_checksum_failed("password.bin")),
       with(CoreError::corrupt("a file's checksum does not match"), "password.bin"),
       "The archive is damaged: a file's checksum does not match: password.bin"},
      // The layer's own words still count.
      {CoreError::from_io(io::Error(io::Error::cancelled()).with_subject("a.txt")), CoreError::cancelled(), "Cancelled"},
  };
  for (const auto& c : cases) {
    // Equality covers the subject as well as the kind and text; the display is streamed to
    // identify the row.
    EXPECT_EQ(c.got, c.want) << c.display;
    EXPECT_EQ(c.got.display(), c.display);
  }
  // On the Zip side the subject goes inside the reader's text, after the I/O text and before any
  // mapping.
  EXPECT_EQ(zip::ZipError::from_io(io::Error(refused).with_subject("x")).text(),
            "i/o error: will not write through a symbolic link: x");
}

// One code means different things at different steps. For example, 12 is a damaged archive header
// at Open, a damaged file header at ReadHeader, and a CRC error at Process; 15 splits the same way
// between Open and Process.
TEST(CoreError, RarRule) {
  using rar::RarError;
  using rar::RarStep;
  struct Case {
    RarError in;
    CoreError out;
  } cases[] = {
      {{10, RarStep::ReadHeader}, CoreError::corrupt("Archive end")},
      {{12, RarStep::Open}, CoreError::corrupt("Archive header damaged")},
      {{12, RarStep::ReadHeader}, CoreError::corrupt("File header damaged")},
      {{12, RarStep::Process}, CoreError::corrupt("File CRC error")},
      {{13, RarStep::Open}, CoreError::corrupt("Not a RAR archive")},
      {{14, RarStep::Open}, CoreError::unsupported()},
      {{15, RarStep::Process}, CoreError::other("Could not open next volume")},
      {{15, RarStep::Open}, CoreError::other("Could not open archive")},
      {{11, RarStep::Open}, CoreError::other("Not enough memory")},
      {{21, RarStep::Process}, CoreError::other("Unknown error")},
      {{22, RarStep::Process}, CoreError::need_password()},
      {{24, RarStep::Open}, CoreError::wrong_password()},
  };
  // The numeric code is streamed, since the step alone does not identify the row.
  for (const auto& c : cases) EXPECT_EQ(rar::core_error(c.in), c.out) << c.in.code;
  // A RAR corrupt error displays with the same damage prefix as the others.
  EXPECT_EQ(rar::core_error({12, RarStep::Process}).display(), "The archive is damaged: File CRC error");
  // Code 14 at ReadHeader has its own text, though at Open it maps to unsupported with the fixed
  // text.
  EXPECT_EQ((RarError{14, RarStep::ReadHeader}.text()), "Unknown archive format");
}

}  // namespace
}  // namespace pz
