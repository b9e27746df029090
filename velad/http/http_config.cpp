// The `http:` section of velad's configuration file (http_face.h).
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <yaml-cpp/yaml.h>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "http/http_face.h"

namespace velad {
namespace {

constexpr const char *kDefaultListen = "127.0.0.1:8080";
// A token longer than this is a wrong file, not a token.
constexpr std::streamsize kLongestTokenFile = 4096;

// "127.0.0.1:8080" or "[::1]:8080", read as the protocol face's tcp: form.
// An empty host (":8080") means every IPv4 interface.
// Without a `listen` key, the default, placed at `section_line`.
ListenAddress read_listen(const YAML::Node *node, const ConfigReader &reader, int section_line) {
    const std::string text = node != nullptr ? reader.text(*node, "http listen") : kDefaultListen;
    const int line = node != nullptr ? ConfigReader::line_of(*node) : section_line;
    std::string why;
    std::optional<ListenAddress> address = parse_listen_address("tcp:" + text, &why);
    if (!address)
        reader.fail_at_line(line,
                            "http listen " + text + ": use HOST:PORT, e.g. " + kDefaultListen);
    address->text = text;
    if (address->host.empty()) address->host = "0.0.0.0";
    address->line = line;
    return *address;
}

// The token: the file's text with its trailing whitespace (a final line
// end above all) left out.
std::string read_token(const YAML::Node &node,
                       const ConfigReader &reader,
                       const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    if (!file)
        reader.fail(node, "token_file " + path + ": cannot read it: " + std::strerror(errno));
    std::string text(static_cast<size_t>(kLongestTokenFile) + 1, '\0');
    file.read(text.data(), kLongestTokenFile + 1);
    text.resize(static_cast<size_t>(file.gcount()));
    if (text.size() > static_cast<size_t>(kLongestTokenFile))
        reader.fail(node, "token_file " + path + " is longer than 4096 bytes");
    const size_t end = text.find_last_not_of(" \t\r\n\f\v");
    text.resize(end == std::string::npos ? 0 : end + 1);
    if (text.empty()) reader.fail(node, "token_file " + path + " holds no token");
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7e)
            reader.fail(node,
                        "token_file " + path +
                            ": the token must be one word of printable ASCII characters");
    }
    return text;
}

// The first of OpenSSL's queued errors, as text; the queue is cleared.
std::string openssl_error() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown error";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// Whether the certificate (chain) and the key load and belong together,
// as the server will load them at start: the problem, or nothing.
std::optional<std::string> tls_problem(const std::string &cert, const std::string &key) {
    const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(
        SSL_CTX_new(TLS_server_method()), &SSL_CTX_free);
    if (!context) return "cannot set up TLS: " + openssl_error();
    if (SSL_CTX_use_certificate_chain_file(context.get(), cert.c_str()) != 1)
        return "cannot load the certificate " + cert + ": " + openssl_error();
    // OpenSSL checks here that the key is the certificate's.
    if (SSL_CTX_use_PrivateKey_file(context.get(), key.c_str(), SSL_FILETYPE_PEM) != 1) {
        if (ERR_GET_REASON(ERR_peek_error()) == X509_R_KEY_VALUES_MISMATCH) {
            ERR_clear_error();
            return "the key " + key + " does not belong to the certificate " + cert;
        }
        return "cannot load the key " + key + ": " + openssl_error();
    }
    return std::nullopt;
}

void read_tls(const YAML::Node &node, const ConfigReader &reader, HttpConfig &http) {
    reader.expect_keys(node, {"cert", "key"}, "http tls");
    if (!node["cert"] || !node["key"]) reader.fail(node, "http tls needs both cert and key");
    http.tls_cert = reader.text(node["cert"], "http tls cert");
    http.tls_key = reader.text(node["key"], "http tls key");
    if (auto problem = tls_problem(http.tls_cert, http.tls_key)) reader.fail(node, *problem);
}

// The HTTP listener may not take a board protocol listener's address.
void check_not_taken(const HttpConfig &http, const ConfigReader &reader, const Config &config) {
    if (http.listen.port == "0") return;
    for (const BoardConfig &board : config.boards) {
        for (const ListenAddress &address : board.listen) {
            if (address.kind == ListenAddress::Kind::Tcp && address.port == http.listen.port &&
                address.host == http.listen.host)
                reader.fail_at_line(http.listen.line,
                                    "http listen " + http.listen.text + " is board " + board.name +
                                        "'s listener " + address.text);
        }
    }
}

// Anyone who reaches the address could write the outputs without a token.
void check_exposure(const HttpConfig &http, const ConfigReader &reader) {
    std::string why;
    const std::optional<bool> loopback = host_is_loopback(http.listen.host, &why);
    const int line = http.listen.line;
    if (!loopback) reader.fail_at_line(line, "http listen " + http.listen.text + ": " + why);
    if (*loopback || !http.token.empty()) return;
    reader.fail_at_line(line,
                        "http listen " + http.listen.text +
                            " is outside the loopback range and no token_file is set: anyone who "
                            "reaches it could write the outputs; set token_file (and tls), or "
                            "listen on 127.0.0.1");
}

}  // namespace

std::shared_ptr<const FaceConfig> parse_http_section(const YAML::Node &section,
                                                     const ConfigReader &reader,
                                                     const Config &config) {
    auto http = std::make_shared<HttpConfig>();
    const bool empty = !section.IsDefined() || section.IsNull();
    if (!empty) reader.expect_keys(section, {"listen", "token_file", "tls"}, "http");
    const int line = ConfigReader::line_of(section);
    if (empty) {
        http->listen = read_listen(nullptr, reader, line);
    } else {
        const YAML::Node listen = section["listen"];
        http->listen = read_listen(listen ? &listen : nullptr, reader, line);
    }
    if (!empty) {
        if (const YAML::Node token = section["token_file"]) {
            http->token_file = reader.text(token, "http token_file");
            http->token = read_token(token, reader, http->token_file);
        }
        if (const YAML::Node tls = section["tls"]) read_tls(tls, reader, *http);
    }
    check_not_taken(*http, reader, config);
    check_exposure(*http, reader);
    return http;
}

}  // namespace velad
