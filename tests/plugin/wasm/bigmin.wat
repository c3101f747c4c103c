;; Asks for more memory at start than any limit allows (2,000 pages).
(module
  (memory (export "memory") 2000)
  (func (export "_start")))
