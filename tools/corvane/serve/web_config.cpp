#include "web_config.h"

#include "basic_auth.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <yaml.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

namespace corvane::serve {
namespace {

struct document_deleter {
    void operator()(yaml_document_t *d) const {
        yaml_document_delete(d);
        delete d;
    }
};
using document_ptr = std::unique_ptr<yaml_document_t, document_deleter>;

struct descriptor {
    int fd;
    ~descriptor() {
        if (fd >= 0)
            close(fd);
    }
};

bool read_file(const std::string &path, std::string &out, std::string &why) {
    const descriptor file{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) {
        why = std::strerror(errno);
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
        text.append(chunk, static_cast<std::size_t>(n));
    }
    out = std::move(text);
    return true;
}

// Why a PEM certificate chain and key cannot serve TLS, naming the key of
// the file at fault; empty when they can.
std::string check_certificate_pair(const std::string &cert_pem, const std::string &key_pem) {
    const auto datum = [](const std::string &s) {
        return gnutls_datum_t{reinterpret_cast<unsigned char *>(const_cast<char *>(s.data())),
                              static_cast<unsigned>(s.size())};
    };
    const gnutls_datum_t cert = datum(cert_pem), key = datum(key_pem);
    gnutls_x509_crt_t first = nullptr;
    gnutls_x509_crt_init(&first);
    int rc = gnutls_x509_crt_import(first, &cert, GNUTLS_X509_FMT_PEM);
    gnutls_x509_crt_deinit(first);
    if (rc < 0)
        return std::string("tls_server_config.cert_file: not a PEM certificate: ") +
               gnutls_strerror(rc);
    gnutls_x509_privkey_t private_key = nullptr;
    gnutls_x509_privkey_init(&private_key);
    rc = gnutls_x509_privkey_import2(private_key, &key, GNUTLS_X509_FMT_PEM, nullptr, 0);
    gnutls_x509_privkey_deinit(private_key);
    if (rc < 0)
        return std::string("tls_server_config.key_file: not an unencrypted PEM private key: ") +
               gnutls_strerror(rc);
    gnutls_certificate_credentials_t pair = nullptr;
    gnutls_certificate_allocate_credentials(&pair);
    rc = gnutls_certificate_set_x509_key_mem(pair, &cert, &key, GNUTLS_X509_FMT_PEM);
    gnutls_certificate_free_credentials(pair);
    if (rc < 0)
        return std::string("tls_server_config.key_file: does not fit cert_file: ") +
               gnutls_strerror(rc);
    return {};
}

std::string_view scalar(const yaml_node_t *node) {
    return {reinterpret_cast<const char *>(node->data.scalar.value), node->data.scalar.length};
}

bool is_null(const yaml_node_t *node) {
    if (node->type != YAML_SCALAR_NODE || node->data.scalar.style != YAML_PLAIN_SCALAR_STYLE)
        return false;
    const auto v = scalar(node);
    return v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL";
}

class reader {
public:
    reader(const std::string &path, yaml_document_t *doc, std::string &error)
        : path_(path), doc_(doc), error_(error) {}

    bool fail(const std::string &key, const std::string &problem) {
        error_ = path_ + ": " + key + ": " + problem;
        return false;
    }

    yaml_node_t *node(int index) { return yaml_document_get_node(doc_, index); }

    // Calls f(key, value_node) for each pair of a mapping named `where`.
    template <typename F> bool each_pair(yaml_node_t *map, const std::string &where, F f) {
        if (map->type != YAML_MAPPING_NODE)
            return fail(where, "expected a mapping");
        for (auto *p = map->data.mapping.pairs.start; p < map->data.mapping.pairs.top; ++p) {
            yaml_node_t *k = node(p->key);
            if (k->type != YAML_SCALAR_NODE)
                return fail(where, "keys must be plain text");
            const std::string key(scalar(k));
            if (!f(key, node(p->value)))
                return false;
        }
        return true;
    }

    bool string_value(yaml_node_t *v, const std::string &key, std::string &out) {
        if (v->type != YAML_SCALAR_NODE || is_null(v) || scalar(v).empty())
            return fail(key, "expected a non-empty text");
        out = scalar(v);
        return true;
    }

    bool pem_file(yaml_node_t *v, const std::string &key, std::string &out) {
        std::string file;
        if (!string_value(v, key, file))
            return false;
        if (file[0] != '/') {
            const auto slash = path_.rfind('/');
            if (slash != std::string::npos)
                file = path_.substr(0, slash + 1) + file;
        }
        std::string why;
        if (!read_file(file, out, why))
            return fail(key, "cannot read " + file + ": " + why);
        if (out.empty())
            return fail(key, file + " is empty");
        return true;
    }

    bool tls(yaml_node_t *section, web_config &out) {
        const std::string where = "tls_server_config";
        bool have_cert = false, have_key = false;
        if (!each_pair(section, where, [&](const std::string &key, yaml_node_t *v) {
                const std::string name = where + "." + key;
                if (key == "cert_file")
                    return (have_cert = pem_file(v, name, out.cert_pem));
                if (key == "key_file")
                    return (have_key = pem_file(v, name, out.key_pem));
                return fail(name, "not supported by corvane serve");
            }))
            return false;
        if (!have_cert)
            return fail(where + ".cert_file", "missing");
        if (!have_key)
            return fail(where + ".key_file", "missing");
        const std::string problem = check_certificate_pair(out.cert_pem, out.key_pem);
        if (!problem.empty()) {
            error_ = path_ + ": " + problem;
            return false;
        }
        return true;
    }

    bool users(yaml_node_t *section, web_config &out) {
        const std::string where = "basic_auth_users";
        return each_pair(section, where, [&](const std::string &user, yaml_node_t *v) {
            const std::string name = where + "." + user;
            if (user.empty() || user.find(':') != std::string::npos)
                return fail(name, "a user name is not empty and has no ':'");
            std::string hash;
            if (!string_value(v, name, hash))
                return false;
            if (!is_bcrypt_hash(hash))
                return fail(name, "not a bcrypt hash ($2y$ or $2b$)");
            if (!out.users.emplace(user, hash).second)
                return fail(name, "given twice");
            return true;
        });
    }

    bool root(web_config &out) {
        yaml_node_t *top = yaml_document_get_root_node(doc_);
        if (top == nullptr || is_null(top))
            return true; // an empty file: plain HTTP, no users
        bool seen_tls = false, seen_users = false;
        return each_pair(top, "top level", [&](const std::string &key, yaml_node_t *v) {
            bool &seen = key == "tls_server_config" ? seen_tls : seen_users;
            if (key != "tls_server_config" && key != "basic_auth_users")
                return fail(key, "not supported by corvane serve");
            if (seen)
                return fail(key, "given twice");
            seen = true;
            if (is_null(v))
                return true;
            return key == "tls_server_config" ? tls(v, out) : users(v, out);
        });
    }

private:
    const std::string &path_;
    yaml_document_t *doc_;
    std::string &error_;
};

} // namespace

bool load_web_config(const std::string &path, web_config &out, std::string &error) {
    std::string text, why;
    if (!read_file(path, text, why)) {
        error = "cannot read web config " + path + ": " + why;
        return false;
    }
    yaml_parser_t parser;
    if (!yaml_parser_initialize(&parser)) {
        error = path + ": cannot start the YAML parser";
        return false;
    }
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char *>(text.data()),
                                 text.size());
    document_ptr doc(new yaml_document_t);
    if (!yaml_parser_load(&parser, doc.get())) {
        char where[64];
        std::snprintf(where, sizeof where, "line %zu, column %zu",
                      parser.problem_mark.line + 1, parser.problem_mark.column + 1);
        error = path + ": " + where + ": " + (parser.problem ? parser.problem : "invalid YAML");
        yaml_parser_delete(&parser);
        delete doc.release(); // not loaded: nothing to delete inside
        return false;
    }
    yaml_parser_delete(&parser);
    web_config parsed;
    if (!reader(path, doc.get(), error).root(parsed))
        return false;
    out = std::move(parsed);
    return true;
}

} // namespace corvane::serve
