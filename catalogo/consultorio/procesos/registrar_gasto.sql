INSERT INTO consultorio_administracion (tipo, monto, concepto, categoria, metodo, fecha)
VALUES (
  :tipo,
  :monto,
  COALESCE(:concepto, ''),
  COALESCE(trim(:categoria), ''),
  :metodo,
  COALESCE(trim(:fecha), date('now', 'localtime'))
)
RETURNING id, tipo, monto, concepto, fecha;
