namespace mabrel {}
