// qalmsgc: compiles a message source into the message control file "qalmsgctl" and the message
// text file "ostrabase" of one locale (docs/messages.md gives all three formats).
//
//   qalmsgc SOURCE OUTDIR
//   qalmsgc --help
//
// Every error names the source line; a source with any error writes nothing. Exit status: 0
// compiled, 1 the source has errors or the output cannot be written, 2 bad arguments.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "formats/msgfile.h"
#include "msgfmt/format.h"

namespace {

using ccr::msg::MsgCtlEntry;
using ccr::msg::MsgCtlHeader;
using ccr::msg::MsgCtlOrder;

constexpr char kDefaultSuffix[] = "(SYSTEMNAME=%s )";

const char kHelp[] =
    "usage: qalmsgc SOURCE OUTDIR\n"
    "       qalmsgc --help | --version\n"
    "Compiles the message source SOURCE into the message control file qalmsgctl and the\n"
    "message text file ostrabase of one locale, in OUTDIR. A source with any error writes\n"
    "nothing; each error is printed as SOURCE:LINE: what.\n"
    "  -h, --help  this text\n"
    "  --version   the program's name and version\n"
    "Exit status: 0 compiled, 1 the source has errors or the output cannot be written,\n"
    "2 bad arguments.\n";

struct Message {
    int line;
    std::string code;
    uint32_t number;
    int inserts;
    std::vector<int32_t> order;  // empty: the caller's order
    std::string text;            // unescaped
};

class Compiler {
  public:
    explicit Compiler(std::string source_name) : source_(std::move(source_name)) {}

    void line(int lineno, const std::string& raw);
    bool finish();
    int errors() const { return errors_; }
    std::string control_file() const;
    std::string text_file() const;

  private:
    void error(int lineno, const std::string& what) {
        fprintf(stderr, "%s:%d: %s\n", source_.c_str(), lineno, what.c_str());
        ++errors_;
    }
    bool unescape(int lineno, const std::string& in, std::string& out);
    bool check_text(int lineno, const std::string& text, int inserts);

    std::string source_;
    int errors_ = 0;
    std::string suffix_ = kDefaultSuffix;
    int suffix_line_ = 0;
    std::vector<Message> messages_;
    std::map<std::string, int> code_lines_;
    std::map<uint32_t, size_t> numbers_;  // text number -> index of its first message
};

bool all_digits(const std::string& s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Splits off the next blank-separated word of s at pos.
std::string next_word(const std::string& s, size_t& pos) {
    while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) ++pos;
    size_t start = pos;
    while (pos < s.size() && s[pos] != ' ' && s[pos] != '\t') ++pos;
    return s.substr(start, pos - start);
}

std::string rest_of(const std::string& s, size_t pos) {
    while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) ++pos;
    return s.substr(pos);
}

bool Compiler::unescape(int lineno, const std::string& in, std::string& out) {
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c != '\\') {
            if (static_cast<unsigned char>(c) < 0x20 && c != '\t') {
                error(lineno, "control character in text (write \\n or \\t)");
                return false;
            }
            out += c;
            continue;
        }
        char e = i + 1 < in.size() ? in[++i] : '\0';
        switch (e) {
            case '\\':
                out += '\\';
                break;
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            default:
                error(lineno, "unknown escape in text (only \\\\, \\n and \\t)");
                return false;
        }
    }
    return true;
}

// The text's form: "jvt", five digits, a severity letter the output knows, ":"; conversions
// that number the inserts plus the suffix, the suffix taking the last one as a plain "%s".
bool Compiler::check_text(int lineno, const std::string& text, int inserts) {
    if (text.size() > static_cast<size_t>(msgfmt::kTextSize - 1)) {
        error(lineno, "text is longer than 1023 characters");
        return false;
    }
    bool form = text.size() >= 10 && text.compare(0, 3, "jvt") == 0 &&
                all_digits(text.substr(3, 5)) && text[9] == ':';
    if (!form) {
        error(lineno, "text does not begin with a message identifier (jvtNNNNNx:)");
        return false;
    }
    if (strchr("euwi", text[8]) == nullptr) {
        error(lineno, std::string("severity letter '") + text[8] + "' is not one of e, u, w, i");
        return false;
    }
    int conversions = msgfmt::count_conversions(text.c_str());
    if (conversions < 0) {
        error(lineno, "text holds a conversion a message may not use");
        return false;
    }
    if (conversions != inserts + 1) {
        error(lineno, "text has " + std::to_string(conversions) + " conversions; " +
                          std::to_string(inserts) + " inserts and the suffix need " +
                          std::to_string(inserts + 1));
        return false;
    }
    size_t last = std::string::npos;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') continue;
        if (text[i + 1] == '%') {
            ++i;
            continue;
        }
        last = i;
    }
    if (text.compare(last, 2, "%s") != 0) {
        error(lineno, "the last conversion, which receives the suffix, must be a plain %s");
        return false;
    }
    return true;
}

void Compiler::line(int lineno, const std::string& raw) {
    std::string s = raw;
    if (!s.empty() && s.back() == '\r') s.pop_back();
    size_t pos = 0;
    std::string first = next_word(s, pos);
    if (first.empty() || first[0] == '#') return;

    if (first == "suffix") {
        std::string fmt = rest_of(s, pos);
        if (suffix_line_ != 0) {
            error(lineno,
                  "second suffix line (first on line " + std::to_string(suffix_line_) + ")");
        } else if (fmt.size() > 31 || !ccr::msg::is_suffix_format(fmt.c_str())) {
            error(lineno, "suffix format must be at most 31 characters with exactly one %s");
        }
        suffix_line_ = lineno;
        suffix_ = fmt;
        return;
    }

    Message m;
    m.line = lineno;
    m.code = first;
    if (!all_digits(m.code) || m.code.size() > 7) {
        error(lineno, "control code '" + m.code + "' is not 1 to 7 digits");
        return;
    }
    std::string number = next_word(s, pos);
    errno = 0;
    unsigned long long value = all_digits(number) ? strtoull(number.c_str(), nullptr, 10) : 0;
    if (!all_digits(number) || number.size() > 10 || value > UINT32_MAX) {
        error(lineno, "text number '" + number + "' is not a decimal number below 2^32");
        return;
    }
    m.number = static_cast<uint32_t>(value);
    std::string inserts = next_word(s, pos);
    if (inserts.size() != 1 || inserts[0] < '0' || inserts[0] > '8') {
        error(lineno, "insert count '" + inserts + "' is not 0 to 8");
        return;
    }
    m.inserts = inserts[0] - '0';

    size_t save = pos;
    std::string order = next_word(s, pos);
    if (order.compare(0, 6, "order=") == 0) {
        std::stringstream list(order.substr(6));
        std::string item;
        bool ok = true;
        while (std::getline(list, item, ',')) {
            if (!all_digits(item) || item.size() > 2) {
                ok = false;
                break;
            }
            m.order.push_back(std::stoi(item));
        }
        std::vector<int32_t> sorted = m.order;
        std::sort(sorted.begin(), sorted.end());
        for (size_t k = 0; ok && k < sorted.size(); ++k) ok = sorted[k] == static_cast<int>(k + 1);
        if (!ok || static_cast<int>(m.order.size()) != m.inserts) {
            error(lineno, "insert order '" + order.substr(6) + "' is not a permutation of 1 to " +
                              std::to_string(m.inserts));
            return;
        }
    } else {
        pos = save;
    }

    if (!unescape(lineno, rest_of(s, pos), m.text)) return;
    if (!check_text(lineno, m.text, m.inserts)) return;

    auto [it, fresh] = code_lines_.emplace(m.code, lineno);
    if (!fresh) {
        error(lineno, "control code '" + m.code + "' already defined on line " +
                          std::to_string(it->second));
        return;
    }
    auto known = numbers_.find(m.number);
    if (known != numbers_.end() && messages_[known->second].text != m.text) {
        error(lineno, "text number " + number + " already has another text (line " +
                          std::to_string(messages_[known->second].line) + ")");
        return;
    }
    if (known == numbers_.end()) numbers_.emplace(m.number, messages_.size());
    messages_.push_back(std::move(m));
}

bool Compiler::finish() {
    // Offsets in the control file are signed 32-bit.
    if (messages_.size() > 1000000) error(0, "more than 1000000 messages");
    return errors_ == 0;
}

void put(std::string& out, const void* p, size_t n) { out.append(static_cast<const char*>(p), n); }

std::string Compiler::control_file() const {
    MsgCtlHeader h{};
    memcpy(h.magic, ccr::msg::kControlMagic, sizeof ccr::msg::kControlMagic);
    h.index_offset = sizeof(MsgCtlHeader);
    h.index_length = static_cast<int32_t>(messages_.size() * sizeof(MsgCtlEntry));
    h.entry_count = static_cast<uint32_t>(messages_.size());
    memcpy(h.suffix_format, suffix_.data(), suffix_.size());
    std::string out;
    put(out, &h, sizeof h);
    int32_t next_order = h.index_offset + h.index_length;
    std::string orders;
    for (const Message& m : messages_) {
        MsgCtlEntry e{};
        memcpy(e.code, m.code.data(), m.code.size());
        e.text_number = m.number;
        if (!m.order.empty()) {
            e.order_offset = next_order;
            next_order += sizeof(MsgCtlOrder);
            MsgCtlOrder o{};
            std::copy(m.order.begin(), m.order.end(), o.position);
            put(orders, &o, sizeof o);
        }
        put(out, &e, sizeof e);
    }
    return out + orders;
}

std::string Compiler::text_file() const {
    char buf[64];
    std::string texts;
    std::string index;
    size_t header = 31;
    for (const auto& [number, i] : numbers_) {
        snprintf(buf, sizeof buf, "%010u %010zu\n", number, header + texts.size());
        index += buf;
        texts += std::to_string(number) + ":";
        for (char c : messages_[i].text) {
            if (c == '\\')
                texts += "\\\\";
            else if (c == '\n')
                texts += "\\n";
            else
                texts += c;
        }
        texts += '\n';
    }
    snprintf(buf, sizeof buf, "QALTXT01 %010zu %010zu\n", numbers_.size(), header + texts.size());
    return buf + texts + index;
}

// Writes data to dir/name through a temporary file and a rename, so a reader never sees half.
bool write_file(const std::string& dir, const char* name, const std::string& data) {
    std::string path = dir + "/" + name;
    std::string tmp = path + ".tmp";
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        f.write(data.data(), static_cast<std::streamsize>(data.size()));
        if (!f.good()) {
            fprintf(stderr, "qalmsgc: cannot write %s\n", tmp.c_str());
            remove(tmp.c_str());
            return false;
        }
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        fprintf(stderr, "qalmsgc: cannot rename %s: %s\n", tmp.c_str(), strerror(errno));
        remove(tmp.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        fputs(kHelp, stdout);
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        printf("qalmsgc (teskcli) %s\n", QALMSGC_VERSION);
        return 0;
    }
    if (argc != 3) {
        fprintf(stderr, "usage: qalmsgc SOURCE OUTDIR\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        fprintf(stderr, "qalmsgc: cannot open %s\n", argv[1]);
        return 1;
    }
    Compiler c(argv[1]);
    std::string raw;
    for (int lineno = 1; std::getline(in, raw); ++lineno) c.line(lineno, raw);
    if (!c.finish()) {
        fprintf(stderr, "qalmsgc: %d error%s; nothing written\n", c.errors(),
                c.errors() == 1 ? "" : "s");
        return 1;
    }
    if (!write_file(argv[2], ccr::msg::kControlFileName, c.control_file()) ||
        !write_file(argv[2], ccr::msg::kTextFileName, c.text_file()))
        return 1;
    return 0;
}
