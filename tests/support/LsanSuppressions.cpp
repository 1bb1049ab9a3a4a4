// Where the leak suppressions of the sanitizer builds live (see TestSupport.cpp).
extern const char vyxLsanSuppressions[] = VYX_LSAN_SUPPRESSIONS;
