/*
 * Builds a throwaway self-signed TLS identity with OpenSSL: a fresh P-256 key, a one-hour X.509 v3
 * certificate that is its own issuer, optional IP subject alternative names, and both turned into
 * PEM text.
 */
#include "testing/test_certificate.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace mirelon_pay_testing {
namespace {

// Runs `write` against a memory BIO and copies what it wrote into a string; the BIO owns that
// buffer, so the copy must come before BIO_free.
template <class Write>
std::string to_pem(Write write) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return text;
}

}  // namespace

TlsIdentity self_signed_identity(std::string_view common_name, const std::vector<std::string>& ip_addresses) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);  // v3, for the extension
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  std::string name(common_name);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  // Issuer equals subject, and it is signed with its own key below, so it is self-signed.
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  if (!ip_addresses.empty()) {
    std::string names;
    for (const auto& address : ip_addresses) names += (names.empty() ? "IP:" : ",IP:") + address;
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, names.c_str());
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
  }
  // Signing comes after every field and extension is set, since the signature covers them.
  X509_sign(cert, key, EVP_sha256());
  TlsIdentity identity{
      to_pem([&](BIO* bio) { PEM_write_bio_X509(bio, cert); }),
      to_pem([&](BIO* bio) { PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); }),
  };
  X509_free(cert);
  EVP_PKEY_free(key);
  return identity;
}

}  // namespace mirelon_pay_testing
