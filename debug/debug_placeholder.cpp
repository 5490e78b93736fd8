// Keeps the library non-empty until its first piece lands.
namespace debug_detail { int placeholder = 0; }
