;; The smallest command: no imports, an empty _start.
(module
  (memory (export "memory") 1)
  (func (export "_start")))
