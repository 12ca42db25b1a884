INSERT INTO consultorio_inventario (nombre, existencia, existencia_minima, costo_unitario,
                                    categoria, proveedor, caducidad)
VALUES (
  trim(:nombre),
  COALESCE(:existencia, 0),
  COALESCE(:existencia_minima, 0),
  :costo_unitario,
  COALESCE(trim(:categoria), ''),
  COALESCE(trim(:proveedor), ''),
  NULLIF(trim(:caducidad), '')
)
RETURNING id, nombre, existencia;
