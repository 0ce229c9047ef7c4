# A signing key for one test run: ed25519, no passphrase, made without a
# terminal, in a GNUPGHOME of its own (made here if missing). Prints its
# fingerprint. NAME is one word: the key's address, NAME@quorvella.invalid,
# tells it from other keys in the same home.
throwaway_key() {  # gnupghome name
    mkdir -p "$1" && chmod 700 "$1" || return 1
    GNUPGHOME=$1 gpg --batch --quiet --pinentry-mode loopback --passphrase '' \
        --quick-gen-key "$2 <$2@quorvella.invalid>" ed25519 sign never 2>/dev/null || return 1
    GNUPGHOME=$1 gpg --batch --with-colons --list-secret-keys "$2@quorvella.invalid" 2>/dev/null |
        awk -F: '$1 == "fpr" { print $10; exit }'
}
