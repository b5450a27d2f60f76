// snipwise-brand: makes a brand file for a copy of Snipwise, and shows what
// an existing brand file holds, decoded as the program decodes it.

#include "branding/BrandFile.h"
#include "branding/BrandLine.h"
#include "branding/StartupBranding.h"
#include "core/Exception.h"
#include "core/FileDescriptor.h"
#include "http/HttpClient.h"

#include <QByteArrayView>
#include <QCoreApplication>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

using namespace snipwise::branding;

namespace {

// Goes between the three lines of a made brand file; nothing follows the last line.
constexpr std::string_view LineBreak = "\r\n";

const char *const Usage = R"(Usage:
  snipwise-brand make --title TEXT --banner URL --link URL [-o FILE] [--key KEY] [--iv IV]
  snipwise-brand show FILE [--key KEY] [--iv IV]
  snipwise-brand check FILE [--key KEY] [--iv IV]
  snipwise-brand --help

make  writes a brand file of three lines (title, banner picture address,
      banner link), each encrypted and Base64-encoded, separated by CR LF with
      no line break after the last. Without -o the file goes to standard output.
      A text must not begin or end with a space or control character, since the
      program would remove it. Refused as well, since the program could not
      use them: an empty title or link, an empty banner address, one that
      names no file ("/", "." or ".." at its end), and a banner named like
      the brand file (-o) or its program.
show  decodes the first three lines of FILE as the program does (the title
      without any "\") and reports missing lines. Control bytes in a decoded
      text are shown as \xHH.
check runs the program's start-up branding on FILE without a window: decodes
      the lines, downloads the banner with the program's bounds into a
      temporary folder and decodes it. One line per step, or the step that
      failed and why; exit code 0 only when the program would show the brand.

--key and --iv default to the values this build of Snipwise uses: the key is
6 and the IV 16 printable ASCII characters. The brand file is named after the
executable with ".dat" in place of its extension, next to it.
)";

// Bad use of the tool: the message goes to stderr, with a hint to --help.
class UsageError final : public snipwise::Exception
{
public:
    using Exception::Exception;
};

// Each named option may be given only once. Anything that does not start with '-' goes to
// positional, and so does a lone "-".
struct Options
{
    std::string command;
    std::vector<std::string> positional;
    std::optional<std::string> title, banner, link, output, key, iv;
};

// The command is always argv[1], so options come after it. A --help anywhere replaces the command,
// yet the arguments after it are still parsed and checked.
Options parseArguments(int argc, char **argv)
{
    Options options;
    if (argc < 2) throw UsageError("no command given");
    options.command = argv[1];
    for (int i = 2; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Takes the next argument as the value by advancing i, so "--title --link" takes "--link"
        // as the title.
        auto value = [&](std::optional<std::string> &slot) {
            if (i + 1 >= argc) throw UsageError("option " + std::string(arg) + " needs a value");
            if (slot) throw UsageError("option " + std::string(arg) + " given twice");
            slot = argv[++i];
        };
        if (arg == "--title")
            value(options.title);
        else if (arg == "--banner")
            value(options.banner);
        else if (arg == "--link")
            value(options.link);
        else if (arg == "-o" || arg == "--output")
            value(options.output);
        else if (arg == "--key")
            value(options.key);
        else if (arg == "--iv")
            value(options.iv);
        else if (arg == "--help" || arg == "-h")
            options.command = "--help";
        else if (arg.size() > 1 && arg.front() == '-')
            throw UsageError("unknown option " + std::string(arg));
        else
            options.positional.emplace_back(arg);
    }
    return options;
}

struct KeyMaterial
{
    std::string key;
    std::string iv;
};

// Falls back to the build's key and IV when none is given, and checks both sources the same way; a
// problem is reported as a usage error naming the option.
KeyMaterial checkedKeyMaterial(const Options &options)
{
    KeyMaterial material { options.key.value_or(std::string(BuildBrandKey())),
        options.iv.value_or(std::string(BuildBrandIV())) };
    if (auto problem = BrandKeyProblem(material.key)) throw UsageError(*problem + " (--key)");
    if (auto problem = BrandIVProblem(material.iv)) throw UsageError(*problem + " (--iv)");
    return material;
}

void writeAll(int fd, std::string_view bytes, const std::string &where)
{
    if (!snipwise::WriteAll(fd, bytes))
        throw snipwise::Exception("cannot write " + where + ": " + std::strerror(errno));
}

// Why the program could not use this text where make puts it.
std::optional<std::string> unusableText(
    std::string_view option, const std::string &text, const std::optional<std::string> &output)
{
    // The program strips every "\" from the title. A title of "\\" therefore becomes empty and
    // gets the extra clause, while an empty title gets only the plain message.
    if (option == "--title") {
        std::string title = text;
        std::erase(title, '\\');
        if (title.empty())
            return std::string("the title is empty")
                + (text.empty() ? "" : " once the program removes its \"\\\"");
    } else if (option == "--banner") {
        // Without -o no banner names are reserved.
        return BannerAddressProblem(
            text, output ? ReservedBannerNames(*output) : std::vector<std::string>());
    } else if (option == "--link" && text.empty()) {
        // On the last line an empty text leaves only the line break before
        // it, which ends the second line rather than making a third.
        return std::string("the link is empty; the file would then hold only two lines");
    }
    return std::nullopt;
}

// Every text passes every check, in the order title, banner, link, before anything is written, so
// a refused option leaves no partial output.
int make(const Options &options)
{
    if (!options.positional.empty()) throw UsageError("make takes no file argument; use -o FILE");
    const KeyMaterial material = checkedKeyMaterial(options);
    const std::pair<const char *, const std::optional<std::string> *> texts[]
        = { { "--title", &options.title }, { "--banner", &options.banner },
              { "--link", &options.link } };
    std::string file;
    for (const auto &[name, text] : texts) {
        if (!*text) throw UsageError(std::string("make needs ") + name);
        if (auto problem = BrandTextProblem(**text))
            throw UsageError(std::string(name) + ": " + *problem);
        if (auto problem = unusableText(name, **text, options.output))
            throw UsageError(std::string(name) + ": " + *problem);
        // Qt's check refuses overlong forms, surrogates and code points above U+10FFFF.
        if (!QByteArrayView(**text).isValidUtf8())
            throw UsageError(std::string(name)
                + ": the text is not valid UTF-8, which Snipwise shows and opens texts as");
        // The break goes before every line except the first, which gives "T\r\nB\r\nL" with
        // nothing after L.
        if (name != texts[0].first) file += LineBreak;
        std::string line = EncodeBrandLine(**text, material.key, material.iv);
        // Guard against a fault in the encoder: the program must read back what was asked.
        if (DecodeBrandLine(line, material.key, material.iv) != **text)
            throw snipwise::Exception(std::string(name)
                + ": the encoded line does not decode "
                  "back to the text");
        file += line;
    }

    if (!options.output) {
        writeAll(STDOUT_FILENO, file, "standard output");
        return 0;
    }
    const std::string &path = *options.output;
    // Truncates an existing file; the 0644 mode is further reduced by the process umask.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        throw snipwise::Exception("cannot create \"" + path + "\": " + std::strerror(errno));
    // Closes the descriptor before rethrowing a write failure.
    try {
        writeAll(fd, file, "\"" + path + "\"");
    } catch (...) {
        ::close(fd);
        throw;
    }
    // close can report a deferred write error, so a failing close also counts as a failed write.
    if (::close(fd) != 0)
        throw snipwise::Exception("cannot write \"" + path + "\": " + std::strerror(errno));
    return 0;
}

// Shown raw unless it holds control bytes, which could upset a terminal.
std::string printable(const std::string &text)
{
    // Text without control bytes is returned unchanged, backslashes included. Once any control
    // byte is present, backslashes are escaped too so that escapes stay readable: "a\tb\" becomes
    // "a\x09b\x5C" plus the note.
    const bool hasControl = std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
    if (!hasControl) return text;
    std::string shown;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || c == '\\') {
            char hex[8];
            // Eight bytes hold the four characters of "\xHH" and the terminating NUL.
            std::snprintf(hex, sizeof hex, "\\x%02X", byte);
            shown += hex;
        } else {
            shown += c;
        }
    }
    return shown + "   (control bytes shown as \\xHH)";
}

// A folder of its own for the banner, removed with what is in it.
class TemporaryFolder final
{
public:
    TemporaryFolder()
    {
        // An unset or empty TMPDIR falls back to /tmp. mkdtemp fills in the XXXXXX inside name's
        // own buffer, so name then holds the created path.
        const char *tmp = std::getenv("TMPDIR");
        std::string name = std::string((tmp && *tmp) ? tmp : "/tmp") + "/snipwise-check-XXXXXX";
        if (!::mkdtemp(name.data()))
            throw snipwise::Exception(
                "cannot make a temporary folder: " + std::string(std::strerror(errno)));
        // The trailing slash lets the path be used directly as a folder prefix.
        m_path = name + '/';
    }
    ~TemporaryFolder()
    {
        // Removal errors are ignored so the destructor cannot throw.
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    TemporaryFolder(const TemporaryFolder &) = delete;
    TemporaryFolder &operator=(const TemporaryFolder &) = delete;
    const std::string &path() const { return m_path; }

private:
    std::string m_path;
};

int check(const Options &options, int argc, char **argv)
{
    // Brand text and output options make no sense for check and are refused rather than ignored.
    if (options.title || options.banner || options.link || options.output)
        throw UsageError("check takes only FILE, --key and --iv");
    if (options.positional.size() != 1) throw UsageError("check needs exactly one FILE");
    const KeyMaterial material = checkedKeyMaterial(options);
    const snipwise::http::CurlGlobal curl;
    // The picture loaders are Qt's; no window is made.
    const QCoreApplication application(argc, argv);
    const TemporaryFolder folder;

    // The temporary folder stands in for the program's folder, so the banner is downloaded there.
    // Names derived from the brand file are reserved as they are for make -o.
    BrandSources sources;
    sources.brandFile = options.positional.front();
    sources.programFolder = folder.path();
    sources.reservedNames = ReservedBannerNames(sources.brandFile);
    sources.keyText = material.key;
    sources.ivText = material.iv;

    // Prints only the fields that are present, so a partial brand from a failed step shows how far
    // it got.
    const auto report = [](const Brand &brand) {
        if (brand.title) std::cout << "title: " << printable(*brand.title) << '\n';
        if (brand.bannerUrl) std::cout << "banner address: " << printable(*brand.bannerUrl) << '\n';
        if (brand.bannerLoaded) std::cout << "banner: " << printable(DescribeBanner(brand)) << '\n';
        if (brand.link) std::cout << "link: " << printable(*brand.link) << '\n';
    };
    try {
        // Success means every step passed. An EBrandError carries what was decoded before the
        // failing step; other exceptions reach main, which exits with 1.
        const Brand brand = FinishBrand(FetchBrand(sources));
        report(brand);
        std::cout << "branded: the program shows this brand\n";
        std::cout.flush();
        return 0;
    } catch (const EBrandError &error) {
        report(error.partial());
        std::cout << printable(error.message()) << '\n';
        std::cout.flush();
        return 1;
    }
}

int show(const Options &options)
{
    if (options.title || options.banner || options.link || options.output)
        throw UsageError("show takes only FILE, --key and --iv");
    if (options.positional.size() != 1) throw UsageError("show needs exactly one FILE");
    const KeyMaterial material = checkedKeyMaterial(options);
    const BrandLines lines = ReadBrandLines(options.positional.front());

    // The labels are padded to one width so the decoded texts line up.
    const char *const labels[] = { "Title: ", "Banner:", "Link:  " };
    int missing = 0;
    for (int index = 0; index < 3; ++index) {
        std::cout << labels[index] << ' ';
        if (static_cast<std::size_t>(index) >= lines.size()) {
            std::cout << "(missing: line " << index + 1 << " is not in the file)\n";
            ++missing;
            continue;
        }
        std::string text = DecodeBrandLine(lines.at(index), material.key, material.iv);
        // Only the title loses its backslashes, matching what the program does.
        if (index == 0) std::erase(text, '\\');
        std::cout << printable(text) << '\n';
    }
    if (lines.size() > 3)
        std::cout << "(" << lines.size() - 3 << " more line(s), ignored by the program)\n";
    std::cout.flush();
    if (missing != 0) {
        std::cerr << "snipwise-brand: " << missing << " of the 3 lines "
                  << (missing == 1 ? "is" : "are")
                  << " missing; the program would report the copy as not branded\n";
        return 1;
    }
    return 0;
}

} // namespace

// Exit codes are 0 for success, 2 for usage errors, and 1 for other errors, failed checks and
// missing lines. UsageError must be caught before snipwise::Exception, because it derives from it
// and would otherwise exit with 1 and no hint.
int main(int argc, char **argv)
{
    try {
        const Options options = parseArguments(argc, argv);
        // The bare word "help" is accepted as a command as well.
        if (options.command == "--help" || options.command == "-h" || options.command == "help") {
            std::cout << Usage;
            return 0;
        }
        if (options.command == "make") return make(options);
        if (options.command == "show") return show(options);
        if (options.command == "check") return check(options, argc, argv);
        throw UsageError("unknown command \"" + options.command + "\"");
    } catch (const UsageError &error) {
        std::cerr << "snipwise-brand: " << error.message() << "\n"
                  << "Try 'snipwise-brand --help'.\n";
        return 2;
    } catch (const snipwise::Exception &error) {
        std::cerr << "snipwise-brand: " << error.message() << "\n";
        return 1;
    } catch (const std::exception &error) {
        std::cerr << "snipwise-brand: " << error.what() << "\n";
        return 1;
    }
}
