"""The fleet's server side: the signed apt repository and its rings, the
promotion gate, the screens' inventory and push credentials.

The modules named for a decision (gate, history, versions, inventory,
credentials, repository) are pure: plain data in, a decision out. system
holds every call to reprepro, gpg, openssl, Prometheus and the file system;
cli ties the two together, one function a verb."""
