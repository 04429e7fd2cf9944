// The translation unit that makes the product's shared precompiled header (see nubo_product_code
// in the top CMakeLists.txt); it has no code of its own.
