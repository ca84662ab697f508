/*
 * Builds a two-level certificate chain in memory and writes it out as PEM files. TestCA makes two
 * P-256 keys, has MakeCert produce a self-signed CA and then a server certificate signed with the
 * CA's key, and stores the results through its TempDir. The CA must come first, because the server
 * certificate takes its issuer name and key identifier from it. Any failure to make a key or
 * certificate fails the test and leaves the file paths empty.
 */
#include "support/test_ca.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <cstdio>
#include <memory>

namespace kesto::testing {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

// Null when OpenSSL fails; TestCA checks for that before using the key.
Pkey MakeKey() { return Pkey(EVP_EC_gen("P-256")); }

// Parses value in OpenSSL's configuration syntax. The context supplies what some values refer to:
// "hash" is computed from cert's public key, and "keyid" is copied from issuer's subject key
// identifier.
bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (extension == nullptr) return false;
  const bool added = X509_add_ext(cert, extension, -1) == 1;
  // X509_add_ext stores a copy, so the extension is freed here whether or not it was added.
  X509_EXTENSION_free(extension);
  return added;
}

// A certificate for key with the given common name, signed by issuer_key (self-signed
// when issuer is null), valid from an hour ago for a day.
Cert MakeCert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, long serial,
              bool ca) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  // Must come before the extensions, because the "hash" identifier is computed from this key.
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name),
                             -1, -1, 0);
  // For a self-signed certificate the signer is the certificate itself, so its subject must be
  // filled in before it is copied as the issuer name.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok = true;
  if (ca) {
    ok = AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
         AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
         AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    // Clients match the host they connect to against the alternative names, so both loopback
    // addresses are listed beside localhost. The "keyid" value needs the subject key identifier
    // that the CA branch adds.
    ok = AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
         AddExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature") &&
         AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
         AddExtension(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1") &&
         AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid");
  }
  // Signing comes last, since the signature covers all the fields above and a later change would
  // invalidate it. X509_sign returns the signature's size, so zero or less is a failure.
  if (!ok || X509_sign(cert.get(), issuer_key, EVP_sha256()) <= 0) return nullptr;
  return cert;
}

std::string CertPEM(X509* cert) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return std::string();
  char* data = nullptr;
  // data points into the BIO's own memory, so the text is copied into the string before bio frees
  // it.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

std::string KeyPEM(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  // With no cipher and no passphrase the key is written unencrypted, so a server can load it
  // without a prompt.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return std::string();
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

}  // namespace

TestCA::TestCA() {
  Pkey ca_key = MakeKey();
  Pkey server_key = MakeKey();
  if (!ca_key || !server_key) {
    ADD_FAILURE() << "cannot make test keys";
    return;
  }
  Cert ca = MakeCert(ca_key.get(), "Kesto Test CA", nullptr, ca_key.get(), 1, true);
  if (!ca) {
    ADD_FAILURE() << "cannot make the test CA";
    return;
  }
  // The serial differs from the CA's 1, because issuer and serial together identify a certificate
  // and both carry the same issuer name.
  Cert server = MakeCert(server_key.get(), "localhost", ca.get(), ca_key.get(), 2, false);
  if (!server) {
    ADD_FAILURE() << "cannot make the server certificate";
    return;
  }
  ca_file_ = dir_.WriteFile("ca.pem", CertPEM(ca.get()));
  cert_file_ = dir_.WriteFile("server.pem", CertPEM(server.get()));
  key_file_ = dir_.WriteFile("server.key", KeyPEM(server_key.get()));
  char hash[16];
  // OpenSSL looks for eight lowercase hex digits, a dot and an index from 0: a hash of 0x1a2b3c
  // gives 001a2b3c.0.
  snprintf(hash, sizeof hash, "%08lx", X509_subject_name_hash(ca.get()));
  dir_.WriteFile(std::string("certs/") + hash + ".0", CertPEM(ca.get()));
  ca_dir_ = dir_.Join("certs");
}

}  // namespace kesto::testing
