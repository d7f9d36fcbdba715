#ifndef TERVALO_CONFIG_KEY_SALT_HPP
#define TERVALO_CONFIG_KEY_SALT_HPP

// The salt that precedes every configuration name before it is hashed.
// codegen/generate_parameters.py reads this line: keep it a single literal.
#define TERVALO_KEY_SALT "tervaloKeySalt153"

#endif
