import zorbant_core; print(zorbant_core)
