/*
 * Turns a YAML web config into checked TLS and basic authentication settings, or into one error
 * message that names the file and usually the key at fault. The text is read with a size limit,
 * surveyed as a stream of events, and only then loaded as a document that `reader` walks key by
 * key. PEM files are read during that walk, and once the whole TLS section is known its
 * certificates are tried in GnuTLS and a priority string is built from the versions, suites and
 * curves. The first problem ends the work, while warnings gather beside the settings. The caller's
 * web_config is replaced only after everything has passed.
 */
#include "web_config.h"

#include "basic_auth.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <yaml.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <set>

namespace corvane::serve {
namespace {

// Deeper nesting than the format ever needs (three levels) is refused before
// it is loaded.
constexpr int max_yaml_depth = 8;

// Closes the file on each return path of read_regular_file(); a failed open leaves -1, which is
// skipped. Keep one owner per descriptor, since a copy would close the same number again.
struct descriptor {
    int fd;
    ~descriptor() {
        if (fd >= 0)
            close(fd);
    }
};

// Both views point at string literals, so a token can be kept after the text it was looked up with
// is gone.
struct name_to_token {
    // cppcheck-suppress unusedStructMember ; read through the tables below
    std::string_view name;
    std::string_view token;
};

// exporter-toolkit's names of TLS versions and curves, as GnuTLS spells them.
constexpr std::array<name_to_token, 4> tls_versions = {{
    {"TLS10", "VERS-TLS1.0"}, {"TLS11", "VERS-TLS1.1"}, {"TLS12", "VERS-TLS1.2"}, {"TLS13", "VERS-TLS1.3"}}};
// The order here serves lookup only; the order of preference is the one the config file lists.
constexpr std::array<name_to_token, 4> curves = {{
    {"CurveP256", "GROUP-SECP256R1"}, {"CurveP384", "GROUP-SECP384R1"},
    {"CurveP521", "GROUP-SECP521R1"}, {"X25519", "GROUP-X25519"}}};

struct client_auth_name {
    // cppcheck-suppress unusedStructMember ; read through the table below
    std::string_view name;
    // cppcheck-suppress unusedStructMember ; read through the table below
    client_auth type;
};
constexpr std::array<client_auth_name, 5> client_auth_names = {{
    {"NoClientCert", client_auth::none},
    {"RequestClientCert", client_auth::request},
    {"RequireAnyClientCert", client_auth::require_any},
    {"VerifyClientCertIfGiven", client_auth::verify_if_given},
    {"RequireAndVerifyClientCert", client_auth::require_and_verify}}};

// A TLS 1.2 cipher suite by its Go name: key exchange, cipher and MAC.
struct cipher_suite {
    // cppcheck-suppress unusedStructMember ; read through the table below
    std::string_view name, kx, cipher, mac;
};
// Kept as three parts because a GnuTLS priority string switches key exchanges, ciphers and MACs
// separately. TLS 1.3 suites have no entry, so naming one in cipher_suites is refused.
constexpr std::array<cipher_suite, 14> cipher_suites = {{
    {"TLS_RSA_WITH_AES_128_CBC_SHA", "RSA", "AES-128-CBC", "SHA1"},
    {"TLS_RSA_WITH_AES_256_CBC_SHA", "RSA", "AES-256-CBC", "SHA1"},
    {"TLS_RSA_WITH_AES_128_GCM_SHA256", "RSA", "AES-128-GCM", "AEAD"},
    {"TLS_RSA_WITH_AES_256_GCM_SHA384", "RSA", "AES-256-GCM", "AEAD"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", "ECDHE-ECDSA", "AES-128-CBC", "SHA1"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", "ECDHE-ECDSA", "AES-256-CBC", "SHA1"},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", "ECDHE-RSA", "AES-128-CBC", "SHA1"},
    {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", "ECDHE-RSA", "AES-256-CBC", "SHA1"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "ECDHE-ECDSA", "AES-128-GCM", "AEAD"},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "ECDHE-RSA", "AES-128-GCM", "AEAD"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "ECDHE-ECDSA", "AES-256-GCM", "AEAD"},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "ECDHE-RSA", "AES-256-GCM", "AEAD"},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-ECDSA", "CHACHA20-POLY1305", "AEAD"},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-RSA", "CHACHA20-POLY1305", "AEAD"}}};

// Forward-secret AEAD suites: the default, and what TLS 1.3 always offers.
constexpr std::array<std::string_view, 2> default_kx = {"ECDHE-ECDSA", "ECDHE-RSA"};
// The order matters: priorities() adds them as listed, and GnuTLS takes earlier entries as
// preferred.
constexpr std::array<std::string_view, 3> aead_ciphers = {"AES-256-GCM", "AES-128-GCM", "CHACHA20-POLY1305"};

// Borrows the string's bytes without copying, so the string must outlive the datum and stay
// unchanged. The const_cast is there because gnutls_datum_t has no const form; the calls here only
// read through it.
gnutls_datum_t datum(const std::string &s) {
    return {reinterpret_cast<unsigned char *>(const_cast<char *>(s.data())),
            static_cast<unsigned>(s.size())};
}

// Gives minutes as well as the day, in UTC so that the warning does not depend on the host's time
// zone. A four-digit year makes 20 characters, well within the buffer.
std::string day_of(time_t t) {
    char text[32];
    tm parts{};
    gmtime_r(&t, &parts);
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &parts);
    return text;
}

// Why a PEM certificate chain and key cannot serve TLS, naming the key of
// the file at fault; empty when they can. An expired or not yet valid
// certificate only adds a warning.
std::string check_certificate_pair(const tls_settings &tls, std::vector<std::string> &warnings) {
    const gnutls_datum_t cert = datum(tls.cert_pem), key = datum(tls.key_pem);
    // Only the first certificate of the chain, the server's own, is parsed here, and only its
    // dates are looked at.
    gnutls_x509_crt_t first = nullptr;
    gnutls_x509_crt_init(&first);
    int rc = gnutls_x509_crt_import(first, &cert, GNUTLS_X509_FMT_PEM);
    if (rc >= 0) {
        const time_t now = std::time(nullptr);
        const time_t not_after = gnutls_x509_crt_get_expiration_time(first);
        const time_t not_before = gnutls_x509_crt_get_activation_time(first);
        // GnuTLS returns -1 for a time it cannot read; without the test that would pass for a date
        // in the past and give a false warning.
        if (not_after != static_cast<time_t>(-1) && not_after < now)
            warnings.push_back("tls_server_config.cert_file: the certificate expired on " + day_of(not_after));
        if (not_before != static_cast<time_t>(-1) && not_before > now)
            warnings.push_back("tls_server_config.cert_file: the certificate is not valid before " +
                               day_of(not_before));
    }
    // Released before rc is looked at, so the failing path frees it too; the key and the
    // credentials below follow the same order.
    gnutls_x509_crt_deinit(first);
    if (rc < 0)
        return std::string("tls_server_config.cert_file: not a PEM certificate: ") + gnutls_strerror(rc);
    // The key is parsed by itself first so that a broken or encrypted key gets its own message,
    // rather than being reported below as one that does not fit.
    gnutls_x509_privkey_t private_key = nullptr;
    gnutls_x509_privkey_init(&private_key);
    // The null password makes an encrypted key fail here instead of prompting for one.
    rc = gnutls_x509_privkey_import2(private_key, &key, GNUTLS_X509_FMT_PEM, nullptr, 0);
    gnutls_x509_privkey_deinit(private_key);
    if (rc < 0)
        return std::string("tls_server_config.key_file: not an unencrypted PEM private key: ") +
               gnutls_strerror(rc);
    // A trial set of credentials, freed at once: loading both parts together makes GnuTLS compare
    // the key with the certificate.
    gnutls_certificate_credentials_t pair = nullptr;
    gnutls_certificate_allocate_credentials(&pair);
    rc = gnutls_certificate_set_x509_key_mem(pair, &cert, &key, GNUTLS_X509_FMT_PEM);
    gnutls_certificate_free_credentials(pair);
    if (rc < 0)
        return std::string("tls_server_config.key_file: does not fit cert_file: ") + gnutls_strerror(rc);
    return {};
}

// Why the client CA file cannot be used, or an empty string when it holds at least one certificate
// that parses.
std::string check_ca_list(const std::string &pem) {
    gnutls_x509_crt_t *list = nullptr;
    unsigned count = 0;
    const gnutls_datum_t data = datum(pem);
    const int rc = gnutls_x509_crt_list_import2(&list, &count, &data, GNUTLS_X509_FMT_PEM, 0);
    // GnuTLS allocates both the certificates and the array, so each is released and then the
    // array. The count starts at 0, so an import that yields nothing leaves the loop idle.
    for (unsigned i = 0; i < count; ++i)
        gnutls_x509_crt_deinit(list[i]);
    gnutls_free(list);
    if (rc < 0 || count == 0)
        return std::string("tls_server_config.client_ca_file: not PEM certificates: ") +
               (rc < 0 ? gnutls_strerror(rc) : "none found");
    return {};
}

// `text` fit for one log line: control bytes written as \xNN, and at most
// 300 bytes of it.
std::string one_line(std::string_view text) {
    std::string out;
    // The cut counts input bytes before escaping: 300 control bytes become 1200 characters, plus
    // the dots. It may fall inside a UTF-8 character.
    for (const char ch : text.substr(0, 300)) {
        // Where char is signed, a byte of 0x80 or more would be negative and so below 0x20; the
        // cast lets UTF-8 text through unescaped. A newline becomes \x0a.
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else {
            out += ch;
        }
    }
    if (text.size() > 300)
        out += "...";
    return out;
}

// The node must be a scalar, since the data is a union. The view points into the document and ends
// with it, so values that are kept get copied into strings. The length comes from the parser, so a
// NUL byte inside does not end it.
std::string_view scalar(const yaml_node_t *node) {
    return {reinterpret_cast<const char *>(node->data.scalar.value), node->data.scalar.length};
}

// Only unquoted text counts: `cert_file: null` and `cert_file:` are null, while `cert_file:
// "null"` names a file called null.
bool is_null(const yaml_node_t *node) {
    if (node->type != YAML_SCALAR_NODE || node->data.scalar.style != YAML_PLAIN_SCALAR_STYLE)
        return false;
    const auto v = scalar(node);
    return v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL";
}

// How the text is laid out, read as events before any of it is loaded: the
// number of documents, and false with `why` when it nests too deep.
bool survey(std::string_view text, int &documents, std::string &why) {
    yaml_parser_t parser;
    if (!yaml_parser_initialize(&parser)) {
        why = "cannot start the YAML parser";
        return false;
    }
    // The parser reads the text in place, so it has to stay alive until the parser is deleted.
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char *>(text.data()),
                                 text.size());
    documents = 0;
    int depth = 0;
    bool ok = true;
    for (bool end = false; ok && !end;) {
        yaml_event_t event;
        // A failed parse hands out no event, which is why this break may skip yaml_event_delete().
        // The parser's marks count from 0, people count from 1.
        if (!yaml_parser_parse(&parser, &event)) {
            char where[64];
            std::snprintf(where, sizeof where, "line %zu, column %zu", parser.problem_mark.line + 1,
                          parser.problem_mark.column + 1);
            why = std::string(where) + ": " + (parser.problem ? parser.problem : "invalid YAML");
            ok = false;
            break;
        }
        switch (event.type) {
        case YAML_DOCUMENT_START_EVENT: ++documents; break;
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT:
            // The top mapping is level 1, tls_server_config level 2 and its cipher_suites list
            // level 3; a ninth level is refused.
            if (++depth > max_yaml_depth) {
                char where[96];
                std::snprintf(where, sizeof where, "line %zu: nested deeper than %d levels",
                              event.start_mark.line + 1, max_yaml_depth);
                why = where;
                ok = false;
            }
            break;
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT: --depth; break;
        // An alias stands for a node written elsewhere, whose nesting this count would not see.
        // Refusing it keeps the depth limit true of the document that is loaded later.
        case YAML_ALIAS_EVENT:
            why = "aliases are not taken";
            ok = false;
            break;
        // Only the end of the stream stops the loop, not the end of a document, so that later
        // documents are counted as well.
        case YAML_STREAM_END_EVENT: end = true; break;
        default: break;
        }
        // The breaks above leave just the switch, so an event that was refused is freed here too,
        // and then the loop ends on `ok`.
        yaml_event_delete(&event);
    }
    yaml_parser_delete(&parser);
    return ok;
}

// Walks one loaded document and fills a web_config. Its methods return false once error_ is set,
// and callers must pass that on at once, or a later failure would overwrite the message. It holds
// references to the path and the error text and a pointer to the document, so all three must
// outlive it.
class reader {
public:
    reader(const std::string &path, yaml_document_t *doc, std::string &error)
        : path_(path), doc_(doc), error_(error) {}

    // Returns false so that a check can end with `return fail(...)`. The path stays outside
    // one_line(), so a long one does not use up the 300 bytes left for the key and the problem.
    bool fail(const std::string &key, const std::string &problem) {
        error_ = path_ + ": " + one_line(key + ": " + problem);
        return false;
    }

    // The indexes come from the pairs and items of this same document; libyaml numbers its nodes
    // from 1 and answers null outside the range.
    yaml_node_t *node(int index) { return yaml_document_get_node(doc_, index); }

    // Calls f(key, value_node) for each pair of a non-empty mapping named
    // `where`; a key given twice is refused.
    template <typename F> bool each_pair(yaml_node_t *map, const std::string &where, F f) {
        // Tested before the type, because a section with nothing after its colon is a null scalar
        // and deserves "empty" rather than "expected a mapping". An explicit {} is caught by the
        // third check.
        if (is_null(map))
            return fail(where, "empty: give its settings or leave it out");
        if (map->type != YAML_MAPPING_NODE)
            return fail(where, "expected a mapping");
        if (map->data.mapping.pairs.start == map->data.mapping.pairs.top)
            return fail(where, "empty: give its settings or leave it out");
        std::set<std::string> seen;
        // `top` is one past the last pair in use, not the end of the allocated stack.
        for (auto *p = map->data.mapping.pairs.start; p < map->data.mapping.pairs.top; ++p) {
            yaml_node_t *k = node(p->key);
            if (k->type != YAML_SCALAR_NODE)
                return fail(where, "keys must be plain text");
            const std::string key(scalar(k));
            std::string name = key;
            // The name is for messages only: cert_file becomes "tls_server_config.cert_file",
            // while a top-level key stays bare. Callbacks compare `key`.
            if (where != "top level")
                name.insert(0, where + ".");
            // libyaml keeps repeated keys as separate pairs, so they have to be caught here. The
            // first one has already been applied by then, which does no harm because a failed
            // parse throws its web_config away.
            if (!seen.insert(key).second)
                return fail(name, "given twice");
            if (!f(key, name, node(p->value)))
                return false;
        }
        return true;
    }

    // Scalars carry no type here, so an unquoted number is taken as its text: 123 gives "123". A
    // null, a quoted empty text, a list and a mapping are refused.
    bool string_value(yaml_node_t *v, const std::string &key, std::string &out) {
        if (v->type != YAML_SCALAR_NODE || is_null(v) || scalar(v).empty())
            return fail(key, "expected a non-empty text");
        out = scalar(v);
        return true;
    }

    // Calls f(text) for each item of a non-empty sequence of texts.
    template <typename F> bool each_item(yaml_node_t *v, const std::string &key, F f) {
        if (v->type != YAML_SEQUENCE_NODE || v->data.sequence.items.start == v->data.sequence.items.top)
            return fail(key, "expected a non-empty list");
        for (auto *i = v->data.sequence.items.start; i < v->data.sequence.items.top; ++i) {
            std::string item;
            // Whichever of the two fails has already set the message.
            if (!string_value(node(*i), key, item) || !f(item))
                return false;
        }
        return true;
    }

    // Where a file named in the config is looked for; the name must not be empty, which
    // string_value() has seen to. An absolute path is taken as it is, then systemd's credentials
    // directory is tried, then the config file's own folder.
    std::string resolve(std::string file) const {
        if (file[0] == '/')
            return file;
        const char *credentials = std::getenv("CREDENTIALS_DIRECTORY");
        if (credentials != nullptr && credentials[0] == '/') {
            std::string in_credentials = std::string(credentials) + "/" + file;
            // Tests existence only: a credential that exists but cannot be read is still chosen,
            // and reading it then fails instead of falling back to another file.
            if (access(in_credentials.c_str(), F_OK) == 0)
                return in_credentials;
        }
        // With the config at /etc/corvane/web.yml, "cert.pem" becomes /etc/corvane/cert.pem; with
        // a bare "web.yml" it stays relative to the working directory.
        const auto slash = path_.rfind('/');
        return slash != std::string::npos ? path_.substr(0, slash + 1) + file : file;
    }

    bool pem_file(yaml_node_t *v, const std::string &key, std::string &out, web_config &config) {
        std::string file;
        if (!string_value(v, key, file))
            return false;
        file = resolve(file);
        std::string why;
        if (!read_regular_file(file, max_config_file_bytes, out, why))
            return fail(key, "cannot read " + file + ": " + why);
        if (out.empty())
            return fail(key, file + " is empty");
        // Added only after a good read, so the last entry is the file just loaded.
        // warn_if_others_read() depends on that.
        config.files.push_back(file);
        return true;
    }

    // Call it straight after a successful pem_file(), as it looks at the last entry of
    // config.files. It returns true whatever it finds, to fit in an && chain, and a failed stat()
    // simply gives no warning.
    static bool warn_if_others_read(const std::string &key, web_config &config) {
        struct stat st{};
        // The mask is 077, all bits of group and others: mode 0640 leaves 040 and warns, mode 0600
        // leaves 0 and does not.
        if (stat(config.files.back().c_str(), &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
            config.warnings.push_back(key + ": " + config.files.back() + " can be read by other users (mode " +
                                      mode + "); make it 0600 or 0400");
        }
        return true;
    }

    // Returns a pointer into the table itself, or null. The table is taken by reference because
    // version_value() subtracts its start from the result, and curve_list() keeps the token.
    static const name_to_token *find(const auto &table, std::string_view name) {
        for (const auto &entry : table)
            if (entry.name == name)
                return &entry;
        return nullptr;
    }

    // What the keys of tls_server_config said, before it is checked whole.
    struct tls_reading {
        // Each flag is set when its key was present and its value accepted. tls() looks at them
        // after the whole mapping is read, so the keys may come in any order.
        bool have_cert = false, have_key = false, have_ca = false, have_auth = false;
        // Indexes into tls_versions, oldest first. Reordering or extending that table would also
        // change these defaults and the comparisons with 2 and 3 in priorities().
        std::size_t min_version = 2, max_version = 3; // TLS 1.2 and 1.3
        std::vector<const cipher_suite *> suites;
        std::vector<std::string_view> groups;
    };

    bool client_auth_value(yaml_node_t *v, const std::string &name, web_config &out) {
        std::string text;
        if (!string_value(v, name, text))
            return false;
        for (const auto &entry : client_auth_names)
            if (entry.name == text) {
                out.tls.client_auth_type = entry.type;
                return true;
            }
        return fail(name, "'" + text + "' is none of NoClientCert, RequestClientCert, "
                          "RequireAnyClientCert, VerifyClientCertIfGiven, RequireAndVerifyClientCert");
    }

    bool version_value(yaml_node_t *v, const std::string &name, std::size_t &out) {
        std::string text;
        if (!string_value(v, name, text))
            return false;
        const auto *found = find(tls_versions, text);
        if (found == nullptr)
            return fail(name, "'" + text + "' is none of TLS10, TLS11, TLS12, TLS13");
        // The distance from the table's start is the index: "TLS12" gives 2. That lets min and max
        // be compared as numbers.
        out = static_cast<std::size_t>(found - tls_versions.data());
        return true;
    }

    bool suite_list(yaml_node_t *v, const std::string &name, tls_reading &r) {
        return each_item(v, name, [&](const std::string &suite) {
            // A suite listed twice is accepted; priorities() drops the repeated parts.
            for (const auto &entry : cipher_suites)
                if (entry.name == suite) {
                    r.suites.push_back(&entry);
                    return true;
                }
            return fail(name, "'" + suite + "' is not a TLS 1.2 cipher suite this server offers");
        });
    }

    bool curve_list(yaml_node_t *v, const std::string &name, tls_reading &r) {
        return each_item(v, name, [&](const std::string &curve) {
            const auto *found = find(curves, curve);
            if (found == nullptr)
                return fail(name, "'" + curve + "' is none of CurveP256, CurveP384, CurveP521, X25519");
            // Pushed in the order of the file, which becomes the order of preference. The token
            // belongs to the static table, so it outlives the item's text.
            r.groups.push_back(found->token);
            return true;
        });
    }

    // Handles one key of tls_server_config: `key` selects the setting and `name` is its full form
    // for messages. The assignments inside the returns record the outcome in the flag and pass it
    // on together.
    bool tls_key(const std::string &key, const std::string &name, yaml_node_t *v, tls_reading &r,
                 web_config &out) {
        if (key == "cert_file")
            return (r.have_cert = pem_file(v, name, out.tls.cert_pem, out));
        // The order of the && matters: the permission check has to come after the key file has
        // become the last entry of out.files.
        if (key == "key_file")
            return (r.have_key = pem_file(v, name, out.tls.key_pem, out)) && warn_if_others_read(name, out);
        if (key == "client_ca_file")
            return (r.have_ca = pem_file(v, name, out.tls.client_ca_pem, out));
        if (key == "client_auth_type")
            return (r.have_auth = client_auth_value(v, name, out));
        if (key == "min_version")
            return version_value(v, name, r.min_version);
        if (key == "max_version")
            return version_value(v, name, r.max_version);
        if (key == "cipher_suites")
            return suite_list(v, name, r);
        if (key == "curve_preferences")
            return curve_list(v, name, r);
        // An unknown key is an error, so a misspelt setting stops the load rather than being
        // silently ignored.
        return fail(name, "not supported by corvane serve");
    }

    bool tls(yaml_node_t *section, web_config &out) {
        const std::string where = "tls_server_config";
        tls_reading r;
        if (!each_pair(section, where, [&](const std::string &key, const std::string &name, yaml_node_t *v) {
                return tls_key(key, name, v, r, out);
            }))
            return false;
        if (!r.have_cert)
            return fail(where + ".cert_file", "missing");
        if (!r.have_key)
            return fail(where + ".key_file", "missing");
        if (r.min_version > r.max_version)
            return fail(where + ".min_version", "above max_version");
        // Every type other than none needs the CA file, even RequestClientCert and
        // RequireAnyClientCert. The check after this one refuses the reverse, a CA file combined
        // with none.
        if (r.have_auth && out.tls.client_auth_type != client_auth::none && !r.have_ca)
            return fail(where + ".client_ca_file", "missing: client_auth_type asks for client certificates");
        if (r.have_ca && out.tls.client_auth_type == client_auth::none)
            return fail(where + ".client_auth_type", "missing: client_ca_file is given, so say how clients are checked");
        std::string problem = check_certificate_pair(out.tls, out.warnings);
        if (problem.empty() && r.have_ca)
            problem = check_ca_list(out.tls.client_ca_pem);
        // These messages already start with their full key, so they go to error_ directly instead
        // of through fail(), which would put another key in front.
        if (!problem.empty()) {
            error_ = path_ + ": " + problem;
            return false;
        }
        out.tls.priorities = priorities(r.min_version, r.max_version, r.suites, r.groups);
        // A trial run: GnuTLS parses the string to show that it accepts the combination, and the
        // parsed form is dropped. Only the text is kept in out.tls.priorities.
        gnutls_priority_t check = nullptr;
        const int rc = gnutls_priority_init(&check, out.tls.priorities.c_str(), nullptr);
        if (rc < 0)
            return fail(where, std::string("GnuTLS cannot offer these versions, suites and curves: ") +
                                   gnutls_strerror(rc));
        gnutls_priority_deinit(check);
        return true;
    }

    // A GnuTLS priority string: the versions from min to max; the given
    // suites (TLS 1.2) or else forward-secret ones only, AEAD ones from TLS
    // 1.2 on; the given curves in their order.
    static std::string priorities(std::size_t min_version, std::size_t max_version,
                                  const std::vector<const cipher_suite *> &suites,
                                  const std::vector<std::string_view> &groups) {
        // With the default versions and no suites or curves given, the result is
        // NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:-KX-ALL:+ECDHE-ECDSA:+ECDHE-RSA:-CIPHER-ALL:+AES-256-GCM:+AES-128-GCM:+CHACHA20-POLY1305:-MAC-ALL:+AEAD.
        std::string out = "NORMAL:-VERS-ALL";
        // Counts down so that the newest version comes first. For 2 to 3, v starts at 4, adds 3
        // and then 2, and stops. Comparing before the decrement keeps the unsigned index in range
        // when min_version is 0.
        for (std::size_t v = max_version + 1; v-- > min_version;)
            out.append(":+").append(tls_versions[v].token);
        std::vector<std::string_view> kx, ciphers, macs;
        // Keeps the first place of a token, so the order in which suites were listed survives
        // repeats.
        const auto add = [](std::vector<std::string_view> &list, std::string_view token) {
            for (auto t : list)
                if (t == token)
                    return;
            list.push_back(token);
        };
        if (!suites.empty()) {
            for (const cipher_suite *s : suites) {
                add(kx, s->kx);
                add(ciphers, s->cipher);
                add(macs, s->mac);
            }
        } else {
            for (auto k : default_kx)
                add(kx, k);
            for (auto c : aead_ciphers)
                add(ciphers, c);
            add(macs, "AEAD");
            // CBC ciphers with SHA1 are added behind the AEAD ones, so they come last in
            // preference; without them the older versions would have no suite to offer.
            if (min_version < 2) { // TLS 1.0 and 1.1 have no AEAD suites
                add(ciphers, "AES-256-CBC");
                add(ciphers, "AES-128-CBC");
                add(macs, "SHA1");
            }
        }
        // The file's suites cover TLS 1.2 only. If it lists just CBC ones, TLS 1.3 would be left
        // without a cipher unless these were added; with max_version at TLS12 they stay out.
        if (max_version == 3) { // TLS 1.3 always offers its AEAD suites
            for (auto c : aead_ciphers)
                add(ciphers, c);
            add(macs, "AEAD");
        }
        // Clears a whole category and then adds back the chosen tokens, so nothing from NORMAL
        // remains in it: the MAC list {AEAD} gives ":-MAC-ALL:+AEAD".
        const auto append = [&out](std::string_view all, const std::vector<std::string_view> &list) {
            out.append(":-").append(all);
            for (auto t : list)
                out.append(":+").append(t);
        };
        append("KX-ALL", kx);
        append("CIPHER-ALL", ciphers);
        append("MAC-ALL", macs);
        // Without curve_preferences the groups that NORMAL brings are kept; clearing them with
        // nothing to add would leave no key exchange group.
        if (!groups.empty())
            append("GROUP-ALL", groups);
        return out;
    }

    bool users(yaml_node_t *section, web_config &out) {
        return each_pair(section, "basic_auth_users", [&](const std::string &user, const std::string &name,
                                                          yaml_node_t *v) {
            // Basic authentication sends "user:password" and the first ':' ends the user, so a
            // name containing one could never match.
            if (user.empty() || user.find(':') != std::string::npos)
                return fail(name, "a user name is not empty and has no ':'");
            std::string hash, why;
            if (!string_value(v, name, hash))
                return false;
            if (!valid_bcrypt_hash(hash, why))
                return fail(name, why);
            // emplace() would keep an existing entry, but each_pair() has already refused a
            // repeated user.
            out.users.emplace(user, hash);
            return true;
        });
    }

    bool root(web_config &out) {
        yaml_node_t *top = yaml_document_get_root_node(doc_);
        // A document that is only "---" has a null scalar as its root, so it gets the same answer
        // as a file without any document.
        if (top == nullptr || is_null(top))
            return fail("top level", "empty: give tls_server_config, basic_auth_users or both");
        return each_pair(top, "top level", [&](const std::string &key, const std::string & /*name*/,
                                               yaml_node_t *v) {
            if (key == "tls_server_config")
                return tls(v, out);
            if (key == "basic_auth_users")
                return users(v, out);
            return fail(key, "not supported by corvane serve");
        });
    }

private:
    const std::string &path_;
    yaml_document_t *doc_;
    std::string &error_;
};

} // namespace

// Reads a whole file of at most `limit` bytes. `out` is assigned only on success; otherwise `why`
// holds the reason, without the path, which callers add.
bool read_regular_file(const std::string &path, std::size_t limit, std::string &out, std::string &why) {
    // Non-blocking, so that opening a FIFO cannot wait for a writer.
    const descriptor file{open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
    if (file.fd < 0) {
        why = std::strerror(errno);
        return false;
    }
    // Asks about the open descriptor rather than the path, so the file that is checked is the one
    // that is read, even if the path is replaced meanwhile.
    struct stat st{};
    if (fstat(file.fd, &st) != 0) {
        why = std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        why = "not a regular file";
        return false;
    }
    const std::string too_big = "larger than " + std::to_string(limit) + " bytes";
    // Refuses a large file before reading any of it; exactly `limit` bytes are still accepted.
    if (static_cast<std::size_t>(st.st_size) > limit) {
        why = too_big;
        return false;
    }
    std::string text;
    char chunk[4096];
    for (;;) {
        const ssize_t n = read(file.fd, chunk, sizeof chunk);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            why = std::strerror(errno);
            return false;
        }
        // Checked before appending, so the text never exceeds the limit: with a limit of 10000,
        // 8192 bytes held and 4096 just read make 12288, which is refused.
        if (text.size() + static_cast<std::size_t>(n) > limit) { // grew while read
            why = too_big;
            return false;
        }
        text.append(chunk, static_cast<std::size_t>(n));
    }
    out = std::move(text);
    return true;
}

// Parses text already in memory; `path` serves for messages and as the base for relative file
// names. On failure `out` keeps its former value.
bool parse_web_config(const std::string &path, std::string_view text, web_config &out, std::string &error) {
    int documents = 0;
    std::string why;
    // Has to come before yaml_parser_load(), which builds the whole node tree and would do so for
    // any depth of nesting.
    if (!survey(text, documents, why)) {
        error = path + ": " + one_line(why);
        return false;
    }
    // A file that is empty or holds only comments has no document at all.
    if (documents == 0) {
        error = path + ": top level: empty: give tls_server_config, basic_auth_users or both";
        return false;
    }
    // The loader below takes one document, so settings in a second one would go unnoticed.
    if (documents > 1) {
        error = path + ": top level: " + std::to_string(documents) + " YAML documents; give one";
        return false;
    }
    // A fresh parser, because the survey has consumed its own up to the end of the text.
    yaml_parser_t parser;
    if (!yaml_parser_initialize(&parser)) {
        error = path + ": cannot start the YAML parser";
        return false;
    }
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char *>(text.data()), text.size());
    yaml_document_t doc;
    const bool loaded = yaml_parser_load(&parser, &doc) != 0;
    // The loaded document owns its nodes, so the parser can go first. After a failed load there is
    // no document to delete.
    yaml_parser_delete(&parser);
    if (!loaded) {
        error = path + ": invalid YAML";
        return false;
    }
    // Filled apart from `out`, with the config file itself as the first entry of `files`. The
    // values kept are copies, so the document can be deleted before the result is handed over.
    web_config parsed;
    parsed.files.push_back(path);
    const bool ok = reader(path, &doc, error).root(parsed);
    yaml_document_delete(&doc);
    if (!ok)
        return false;
    out = std::move(parsed);
    return true;
}

bool load_web_config(const std::string &path, web_config &out, std::string &error) {
    std::string text, why;
    // Caught here as well as in the option parser, so that another caller gets this advice rather
    // than a failed open.
    if (path.empty()) {
        error = "--web-config: an empty path; leave the option out to serve without TLS and users";
        return false;
    }
    if (!read_regular_file(path, max_config_file_bytes, text, why)) {
        error = "cannot read web config " + path + ": " + why;
        return false;
    }
    return parse_web_config(path, text, out, error);
}

} // namespace corvane::serve
