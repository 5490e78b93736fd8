// Keeps the library non-empty until its first piece lands.
namespace dsp_detail { int placeholder = 0; }
