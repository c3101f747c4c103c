;; Imports a function that is not WASI's.
(module
  (import "env" "lookup" (func $lookup (param i32) (result i32)))
  (memory (export "memory") 1)
  (func (export "_start") (drop (call $lookup (i32.const 1)))))
