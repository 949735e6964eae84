#pragma once

// The SQL both back ends run alike, so that neither holds a copy of the
// other's. Parameters are written $1, $2, …, which SQLite and PostgreSQL
// both bind by position. What differs (types, transactions, conflicts, the
// schema itself) stays in each back end's own file.

#define ZRCERTSTOR_SQL_INSERT_CERTIFICATE                                                        \
  "INSERT INTO certificate (id, type, fingerprint, der, version, not_before, not_after, "       \
  "signature_type, serial, issuer_cn, issuer_c, issuer_st, issuer_l, issuer_o, issuer_ou, "      \
  "subject_cn, subject_c, subject_st, subject_l, subject_o, subject_ou) VALUES ($1, $2, $3, "    \
  "$4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, $19, $20, $21)"

#define ZRCERTSTOR_SQL_INSERT_KEY "INSERT INTO private_key (certificate_seq, encrypted_pkcs8) VALUES ($1, $2)"

#define ZRCERTSTOR_SQL_INSERT_CHAIN \
  "INSERT INTO chain_certificate (certificate_seq, position, der) VALUES ($1, $2, $3)"

// The columns in the order of tListedRow.
#define ZRCERTSTOR_SQL_LIST                                                                     \
  "SELECT id, type, version, not_before, not_after, signature_type, serial, issuer_cn, "        \
  "issuer_c, issuer_st, issuer_l, issuer_o, issuer_ou, subject_cn, subject_c, subject_st, "     \
  "subject_l, subject_o, subject_ou FROM certificate ORDER BY seq"

#define ZRCERTSTOR_SQL_TRUSTED "SELECT der FROM certificate WHERE type = 1 ORDER BY seq"
#define ZRCERTSTOR_SQL_FIND_MATERIAL "SELECT seq, der FROM certificate WHERE id = $1"
#define ZRCERTSTOR_SQL_CHAIN "SELECT der FROM chain_certificate WHERE certificate_seq = $1 ORDER BY position"
#define ZRCERTSTOR_SQL_KEY "SELECT encrypted_pkcs8 FROM private_key WHERE certificate_seq = $1"

// The tables of schema version 1 in a back end's column types: SEQ the
// certificate's own key, ROW an integer that refers to it, then INT, BLOB
// and TEXT. Each back end adds what only it keeps.
#define ZRCERTSTOR_SQL_TABLES_V1(SEQ, ROW, INT, BLOB, TEXT)                                     \
  "CREATE TABLE certificate (\n"                                                                \
  "  seq            " SEQ ",\n"                                                                 \
  "  id             " BLOB " NOT NULL UNIQUE CHECK (length(id) = 16),\n"                        \
  "  type           " INT " NOT NULL,\n"                                                        \
  "  fingerprint    " BLOB " NOT NULL UNIQUE CHECK (length(fingerprint) = 32),\n"               \
  "  der            " BLOB " NOT NULL,\n"                                                       \
  "  version        " INT " NOT NULL,\n"                                                        \
  "  not_before     " TEXT " NOT NULL,\n"                                                       \
  "  not_after      " TEXT " NOT NULL,\n"                                                       \
  "  signature_type " TEXT " NOT NULL,\n"                                                       \
  "  serial         " BLOB " NOT NULL,\n"                                                       \
  "  issuer_cn " TEXT " NOT NULL, issuer_c " TEXT " NOT NULL, issuer_st " TEXT " NOT NULL,\n"   \
  "  issuer_l " TEXT " NOT NULL, issuer_o " TEXT " NOT NULL, issuer_ou " TEXT " NOT NULL,\n"    \
  "  subject_cn " TEXT " NOT NULL, subject_c " TEXT " NOT NULL, subject_st " TEXT " NOT NULL,\n" \
  "  subject_l " TEXT " NOT NULL, subject_o " TEXT " NOT NULL, subject_ou " TEXT " NOT NULL\n"   \
  ");\n"                                                                                         \
  "CREATE TABLE private_key (\n"                                                                \
  "  certificate_seq " ROW " PRIMARY KEY REFERENCES certificate (seq) ON DELETE CASCADE,\n"     \
  "  encrypted_pkcs8 " BLOB " NOT NULL\n"                                                       \
  ");\n"                                                                                         \
  "CREATE TABLE chain_certificate (\n"                                                          \
  "  certificate_seq " ROW " NOT NULL REFERENCES certificate (seq) ON DELETE CASCADE,\n"        \
  "  position        " INT " NOT NULL,\n"                                                       \
  "  der             " BLOB " NOT NULL,\n"                                                      \
  "  PRIMARY KEY (certificate_seq, position)\n"                                                 \
  ");\n"

// The history of changes (schema version 2, History.h) in a back end's
// column types; each back end adds its own triggers that keep it
// append-only.
#define ZRCERTSTOR_SQL_HISTORY_TABLE(SEQ, INT, BLOB, TEXT)                                        \
  "CREATE TABLE history (\n"                                                                      \
  "  seq            " SEQ ",\n"                                                                   \
  "  time           " TEXT " NOT NULL,\n"                                                         \
  "  action         " TEXT " NOT NULL CHECK (action IN ('add', 'remove', 'restore')),\n"          \
  "  certificate_id " BLOB " CHECK (certificate_id IS NULL OR length(certificate_id) = 16),\n"    \
  "  fingerprint    " BLOB " CHECK (fingerprint IS NULL OR length(fingerprint) = 32),\n"          \
  "  type           " INT ",\n"                                                                   \
  "  subject_cn     " TEXT " NOT NULL,\n"                                                         \
  "  issuer_cn      " TEXT " NOT NULL,\n"                                                         \
  "  who            " TEXT " NOT NULL\n"                                                          \
  ");\n"                                                                                           \
  "CREATE INDEX history_time ON history (time);\n"

// Records the certificate row whose seq is $3 under the action $1 for the
// user $2, at NOW (the back end's expression for the current UTC time as
// 2026-12-24T03:10:00Z). A back end whose rows carry more than the common
// columns names them in MORE_COLUMNS and their values in MORE_VALUES, each
// starting with a comma, or passes "" for both.
#define ZRCERTSTOR_SQL_RECORD_CHANGE(NOW, MORE_COLUMNS, MORE_VALUES)                              \
  "INSERT INTO history (time, action, certificate_id, fingerprint, type, subject_cn, issuer_cn, who" \
  MORE_COLUMNS ") SELECT " NOW ", $1, id, fingerprint, type, subject_cn, issuer_cn, $2" MORE_VALUES   \
  " FROM certificate WHERE seq = $3"

// The columns in the order ForEachHistoryRow reads them; $1 is the earliest
// time wanted.
#define ZRCERTSTOR_SQL_SELECT_HISTORY                                                            \
  "SELECT seq, time, action, certificate_id, fingerprint, type, subject_cn, issuer_cn, who "      \
  "FROM history WHERE time >= $1 ORDER BY seq"

// The details kept for each certificate (schema version 3 of SQLite, 3 of
// PostgreSQL; DetailsTable.h) in a back end's column types.
#define ZRCERTSTOR_SQL_DETAILS_TABLE(ROW, INT, BLOB)                                              \
  "CREATE TABLE certificate_details (\n"                                                          \
  "  certificate_seq " ROW " PRIMARY KEY REFERENCES certificate (seq) ON DELETE CASCADE,\n"       \
  "  format          " INT " NOT NULL,\n"                                                         \
  "  record          " BLOB " NOT NULL\n"                                                         \
  ");\n"

// The columns in the order of tDetailsRow, every certificate in the order
// of addition or (with the _ONE form) the one whose id is $1.
#define ZRCERTSTOR_SQL_DETAILS_COLUMNS                                                            \
  "SELECT c.seq, c.id, c.type, "                                                                  \
  "CAST(EXISTS (SELECT 1 FROM private_key k WHERE k.certificate_seq = c.seq) AS integer), "       \
  "d.format, d.record FROM certificate c LEFT JOIN certificate_details d ON d.certificate_seq = c.seq "
#define ZRCERTSTOR_SQL_SELECT_DETAILS ZRCERTSTOR_SQL_DETAILS_COLUMNS "ORDER BY c.seq"
#define ZRCERTSTOR_SQL_SELECT_ONE_DETAILS ZRCERTSTOR_SQL_DETAILS_COLUMNS "WHERE c.id = $1"
#define ZRCERTSTOR_SQL_SELECT_DER "SELECT der FROM certificate WHERE seq = $1"
#define ZRCERTSTOR_SQL_SELECT_ALL_DER "SELECT seq, id, type, der FROM certificate ORDER BY seq"
#define ZRCERTSTOR_SQL_SELECT_ALL_CHAINS \
  "SELECT certificate_seq, der FROM chain_certificate ORDER BY certificate_seq, position"
#define ZRCERTSTOR_SQL_SELECT_GENERATION "SELECT count(*), coalesce(max(seq), 0) FROM certificate"
